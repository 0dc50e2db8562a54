// The end of a finished update: the desktop shortcut and the short count-up to 100 % after which
// the game client is started.
#include <cstdio>
#include <iostream>

#include "app/main_dlg.h"
#include "app/shortcut.h"
#include "platform/debug.h"
#include "platform/shell.h"

namespace app {

void CMainDlg::finishUpdate() {
  const std::string desktop = platform::desktopFolder();
  if (!desktop.empty() && createDesktopShortcut(shortcutTarget(), desktop)) {
    std::cout << "创建成功\n" << std::flush;
  }
  m_percent = 0;
  if (const int error = startFinishTimer()) {
    // Without the count-up the client would never be asked for: the run ends the way a client
    // that can't be started ends it, never in a window that waits for ever.
    debugLine("CreateTimerQueueTimer failed (%d)\n", error);
    clientFailed();
  }
}

int CMainDlg::startFinishTimer() {
  auto queue = std::make_unique<platform::TimerQueue>();
  if (const int error = queue->create()) return error;
  m_timerQueue = std::move(queue);
  return m_timerQueue->addTimer(&CMainDlg::finishTimerProc, this, 0, 10);
}

void CMainDlg::finishTimerProc(void* context, bool) {
  auto* dlg = static_cast<CMainDlg*>(context);
  std::unique_lock<std::mutex> lock(dlg->m_percentMutex);
  if (dlg->m_percent >= 100) {
    // A late tick that overlaps the last one finds the message sent already.
    if (dlg->m_startSent) return;
    dlg->m_startSent = true;
    dlg->m_timerQueue->stop();
    lock.unlock();
    dlg->sendFromTimer(WM_START_CLIENT);
    return;
  }
  dlg->m_percent += 5;
  char progress[32];
  std::snprintf(progress, sizeof progress, "（%d%%）", dlg->m_percent);
  dlg->setTexts("正在检测版本", progress);
}

void CMainDlg::sendFromTimer(kit::UINT message) { SendMessage(message); }

}  // namespace app
