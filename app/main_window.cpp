// The update window itself: its initialisation, its message table and the hand-offs that end a
// run on the window's thread.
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
  const std::string line = d + update::kInstallerName + " /SILENT /DIR=\"" + d + "\"" + " /LOG=\"R\"";
  char buffer[kInstallerCommandBuffer] = {};
  std::snprintf(buffer, sizeof buffer, "%s", line.c_str());
  if (!startProgram(buffer, d)) showBox("游戏安装器损坏！无法启动！", "提示");
  leaveChannel();
  endProcess();
}

void CMainDlg::startClient() {
  if (startProgram(ipc::clientCommandLine(files::installDirectory(), ipc::currentProcessStamp()), "")) {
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

bool CMainDlg::startProgram(const std::string& commandLine, const std::string& currentDirectory) {
  return platform::startProcess(commandLine, currentDirectory);
}

void CMainDlg::pauseBeforeEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }

}  // namespace app
