// The launcher's start: the crash filter, the family channel, COM, the update window and its
// message loop. A normal run never returns from the loop: a hand-off or a failure ends the
// process from inside it.
#include <new>

#include "app/crash_dump.h"
#include "app/main_dlg.h"
#include "ipc/hub.h"
#include "kit/paint_manager.h"
#include "kit/types.h"
#include "platform/entry.h"
#include "platform/program.h"

int launcherMain(void* instance) {
  // First of all: a fault while the channels are opened (shared memory the system can't back)
  // leaves a dump like any other.
  platform::installCrashFilter(&crashDumpName);
  ipc::ChannelHub& hub = ipc::ChannelHub::instance();
  hub.setOwnRole(ipc::ProcessRole::Launcher);
  ipc::startupCheck();
  kit::CPaintManagerUI::SetInstance(instance);
  if (!platform::initializeCom()) return 0;
  auto* dialog = new (std::nothrow) app::CMainDlg();
  if (!dialog) return 0;
  dialog->Create(nullptr, "微端更新器", kit::WS_VISIBLE | kit::WS_OVERLAPPEDWINDOW, kit::WS_EX_TOOLWINDOW, 0, 0, 400,
                 600);
  dialog->CenterWindow();
  dialog->ShowWindow(true, true);
  kit::CPaintManagerUI::MessageLoop();
  platform::uninitializeCom();
  return 0;
}
