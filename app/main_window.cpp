// The update window itself: its initialisation, its message table and the hand-offs that end a
// run on the window's thread.
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <thread>

#include "app/device_id.h"
#include "app/main_dlg.h"
#include "ipc/handoff.h"
#include "kit/unattended.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "files/fileutil.h"
#include "files/md5.h"

namespace app {

namespace {
// The installer's command line is formatted into a buffer of this size, as the installer's
// own tooling expects at most.
constexpr size_t kInstallerCommandBuffer = 1024;
}  // namespace

std::string CMainDlg::GetSkinFile() {
  char name[16];
  std::snprintf(name, sizeof name, "%d", 4);
  return name;
}

void CMainDlg::OnFinalMessage(void* hwnd) {
  kit::WindowImplBase::OnFinalMessage(hwnd);
  delete this;
}

void CMainDlg::InitWindow() {
  debugLine("CMainDlg::InitWindow device ID: %s", getDeviceId().c_str());
  // The channel's end request may come at any moment from now on.
  attachToChannel(ipc::ChannelHub::instance());
  platform::createDirectory(files::installDirectory());
  writeUserData(kSpreadIdKey, kSpreadId);
  m_tipLabel = dynamic_cast<kit::CLabelUI*>(m_PaintManager.FindControl("UPDATE_TIP"));
  m_progressLabel = dynamic_cast<kit::CLabelUI*>(m_PaintManager.FindControl("UPDATE_PROGRESS"));
  setTexts("正在检测版本...", "");
  std::setlocale(LC_CTYPE, "");
  if (!loadMd5()) {
    showBox("找不到cryptdll动态库", "提示");
    endProcess();
  }
  startRun();
}

bool CMainDlg::loadMd5() { return files::Md5Hasher::instance().load(); }

kit::LRESULT CMainDlg::HandleMessage(kit::UINT message, kit::WPARAM wParam, kit::LPARAM lParam) {
  switch (message) {
    case kit::WM_NCLBUTTONDBLCLK:
      return 0;
    case WM_START_CLIENT:
      startClient();
      return 0;
    case WM_CLIENT_STARTED:
      // No heartbeat may write the status back into the channel during the last second.
      ipc::ChannelHub::instance().holdHeartbeat(true);
      leaveChannel();
      pauseBeforeEnd();
      endProcess();
      return 0;
    case WM_UPDATE_FINISHED:
      finishUpdate();
      return kit::WindowImplBase::HandleMessage(message, wParam, lParam);
    case WM_RUN_INSTALLER:
      runInstaller();
      return 0;
    case WM_CHANNEL_NOTIFY:
      // Emptying the channel may bring another notification onto this thread while it ends.
      if (m_ending) return 0;
      m_ending = true;
      leaveChannel();
      endProcess();
      return 0;
    default:
      return kit::WindowImplBase::HandleMessage(message, wParam, lParam);
  }
}

void CMainDlg::leaveChannel() {
  ipc::ChannelHub& hub = ipc::ChannelHub::instance();
  hub.writeChannel(hub.ownRole(), "");
}

void CMainDlg::runInstaller() {
  const std::string d = files::installDirectory();
  const std::string program = d + update::kInstallerName;
  std::string arguments = std::string("/SILENT /DIR=\"") + d + "\"" + " /LOG=\"R\"";
  // The whole line stays within what the installer's own tooling reads.
  const size_t room = kInstallerCommandBuffer - 1 - std::min(program.size() + 3, kInstallerCommandBuffer - 1);
  if (arguments.size() > room) arguments.resize(room);
  if (!startProgram(program, arguments, d)) showBox("游戏安装器损坏！无法启动！", "提示");
  leaveChannel();
  endProcess();
}

void CMainDlg::startClient() {
  const std::string program = files::installDirectory() + "Tessel.exe";
  if (startProgram(program, ipc::stampArgument(ipc::currentProcessStamp()), "")) {
    SendMessage(WM_CLIENT_STARTED);
    return;  // not reached: the handler ends the process
  }
  clientFailed();
}

void CMainDlg::clientFailed() {
  showBox("游戏损坏！无法启动！", "提示");
  leaveChannel();
  endProcess();
}

bool CMainDlg::startProgram(const std::string& program, const std::string& arguments,
                            const std::string& currentDirectory) {
  return platform::startProgram(program, arguments, currentDirectory);
}

void CMainDlg::pauseBeforeEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }

}  // namespace app
