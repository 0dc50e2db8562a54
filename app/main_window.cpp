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
#include "update/fileutil.h"
#include "update/md5.h"

namespace {
// The installer's command line is formatted into a buffer of this size, as the installer's
// own tooling expects at most.
constexpr size_t kInstallerCommandBuffer = 1024;
}  // namespace

CMainDlg::~CMainDlg() {
  // Closing a thread handle neither stops nor waits for the thread; the ids are only forgotten.
  m_driverThread = std::thread::id();
  m_downloadThread = std::thread::id();
  // The window's end is the end of the message loop; an object whose window never existed
  // leaves the loop alone.
  if (m_created) kit::MessageLoop::instance().Quit();
}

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
  g_mainDlg = this;
  // The channel's end request may come at any moment from now on.
  attachToChannel(ChannelHub::instance());
  platform::createDirectory(installDirectory());
  writeUserData("spreadid", kSpreadId);
  m_tipLabel = dynamic_cast<kit::CLabelUI*>(m_PaintManager.FindControl("UPDATE_TIP"));
  m_progressLabel = dynamic_cast<kit::CLabelUI*>(m_PaintManager.FindControl("UPDATE_PROGRESS"));
  setTexts("正在检测版本...", "");
  std::setlocale(LC_CTYPE, "");
  if (!loadMd5()) {
    showBox("找不到cryptdll动态库", "提示");
    endProcess();
  }
  startThread(&CMainDlg::updateDriverThread, m_driverThread);
}

bool CMainDlg::loadMd5() { return Md5Hasher::instance().load(); }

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
  ChannelHub& hub = ChannelHub::instance();
  hub.writeChannel(hub.ownRole(), "");
}

void CMainDlg::runInstaller() {
  const std::string d = installDirectory();
  const std::string line = d + kInstallerName + " /SILENT /DIR=\"" + d + "\"" + " /LOG=\"R\"";
  char buffer[kInstallerCommandBuffer] = {};
  std::snprintf(buffer, sizeof buffer, "%s", line.c_str());
  if (!startProgram(buffer, d)) showBox("游戏安装器损坏！无法启动！", "提示");
  leaveChannel();
  endProcess();
}

void CMainDlg::startClient() {
  if (startProgram(clientCommandLine(installDirectory(), currentProcessStamp()), "")) {
    SendMessage(WM_CLIENT_STARTED);
    return;  // not reached: the handler ends the process
  }
  showBox("游戏损坏！无法启动！", "提示");
  leaveChannel();
  endProcess();
}

bool CMainDlg::startProgram(const std::string& commandLine, const std::string& currentDirectory) {
  return platform::startProcess(commandLine, currentDirectory);
}

void CMainDlg::pauseBeforeEnd() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }
