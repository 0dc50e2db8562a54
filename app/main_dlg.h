// The update window object: the window and the whole state of one run of the launcher.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/hub.h"
#include "kit/controls.h"
#include "kit/window.h"
#include "platform/timer.h"
#include "update/download.h"
#include "update/installation_lock.h"
#include "update/servers.h"

// Window messages of a run; both parameters are always 0.
inline constexpr kit::UINT WM_START_CLIENT = kit::WM_USER + 50;     // finishing display reached 100
inline constexpr kit::UINT WM_CLIENT_STARTED = kit::WM_USER + 51;   // client runs: empty channel, wait, end
inline constexpr kit::UINT WM_UPDATE_FINISHED = kit::WM_USER + 52;  // shortcut and finishing display
inline constexpr kit::UINT WM_RUN_INSTALLER = kit::WM_USER + 53;    // the installer alone was fetched
inline constexpr kit::UINT WM_CHANNEL_NOTIFY = kChannelNotifyMessage;  // end on behalf of the channel
static_assert(WM_CHANNEL_NOTIFY == kit::WM_USER + 99);

// One file to fetch.
struct DownloadItem {
  enum Status : std::uint8_t { pending = 0, done = 1, started = 2 };

  std::string name;  // path relative to the installation directory, or "marlInstall.exe"
  std::uint8_t status = pending;
  // The listed length and digest the fetched file must have; the installer has none.
  std::optional<ExpectedFile> listed;
};

class CMainDlg : public kit::WindowImplBase {
 public:
  CMainDlg();
  // Ends the message loop: the window is gone, and with it the run.
  ~CMainDlg() override;

  // The window.
  const char* GetWindowClassName() const override { return "TesselUpdate"; }
  kit::LRESULT HandleMessage(kit::UINT message, kit::WPARAM wParam, kit::LPARAM lParam) override;
  void OnFinalMessage(void* hwnd) override;
  void InitWindow() override;
  std::string GetSkinFolder() override { return ""; }
  std::string GetSkinFile() override;
  kit::UILIB_RESOURCETYPE GetResourceType() const override { return kit::UILIB_RESOURCE; }
  // The window has no buttons: notifications of its controls are ignored.
  void Notify(kit::TNotifyUI&) override {}

  // Makes the channel's notification reach this window's message handler. The window does this
  // once it exists; until then the hub notifies nobody.
  void attachToChannel(ChannelHub& hub);

  // Shows the tip, and the progress text beside it when there is one. Callable from any thread.
  void setTexts(const std::string& tip, const std::string& progress);

  // The version check: the installed version's file servers, and the first valid file list from
  // them into tesselFiles.dat. 0 on success; kNoValidFileList when no server delivered a valid
  // list (a fresh install then never fetches an installer).
  static constexpr int kNoValidFileList = 1;
  int checkVersion();
  void readFileServers();

  // Compares tesselFiles.dat with the installation and fills the download list: -1 when the list
  // is not valid, else the number of items to fetch.
  int syncFileList();

  // Thread entries; the argument is the CMainDlg.
  static unsigned updateDriverThread(void* dlg);
  static unsigned downloadThread(void* dlg);

  // The update is finished: the desktop shortcut, then the count-up to 100 that ends in
  // WM_START_CLIENT. Window thread.
  void finishUpdate();
  // The finishing timer's callback; the context is the CMainDlg.
  static void finishTimerProc(void* dlg, bool timedOut);

  // The run state.
  kit::CLabelUI* m_tipLabel = nullptr;
  kit::CLabelUI* m_progressLabel = nullptr;
  void* m_timerHwnd = nullptr;
  std::unique_ptr<platform::TimerQueue> m_timerQueue;
  void* m_timer = nullptr;  // non-null once the finishing timer runs
  std::int32_t m_percent = 0;
  std::thread::id m_driverThread;
  std::thread::id m_downloadThread;
  std::string m_fileBaseUrl;
  std::int32_t m_downloadTotal = 0;
  std::int32_t m_downloadDone = 0;
  bool m_allDownloaded = true;
  std::vector<std::string> m_fileServers;
  std::vector<DownloadItem> m_downloads;

  // Where this run's servers are; read from the settings once.
  ServerSettings m_servers;

 protected:
  // The end of a run that failed: a message box, then the process ends with exit code 0. Tests
  // replace both.
  virtual void showBox(const std::string& text, const std::string& title);
  [[noreturn]] virtual void endProcess();

  // Starts a worker that nobody joins.
  virtual void startThread(unsigned (*entry)(void*), std::thread::id& id);
  // Starts a program the Windows way; false when it can't be started. Tests replace it.
  virtual bool startProgram(const std::string& commandLine, const std::string& currentDirectory);
  // The MD5 entry points; false when the system's MD5 library or one of them is missing.
  virtual bool loadMd5();
  // Sends a window message to this window from the finishing timer's thread.
  virtual void sendFromTimer(kit::UINT message);
  // The one-second pause before the end after the client started.
  virtual void pauseBeforeEnd();

 private:
  void failRun(const char* text);
  // Empties the launcher's own channel before the process ends.
  void leaveChannel();
  void runInstaller();
  void startClient();
  void runDriver();
  void runDownloads();
  bool fetch(DownloadItem& item);

  std::mutex m_shownMutex;
  std::string m_shownTexts;  // what the unattended lines last said
  // Timer callbacks may overlap when one is late: the count and the one WM_START_CLIENT are
  // decided under this lock.
  std::mutex m_percentMutex;
  bool m_startSent = false;
  // Taken by the version check before the run's first write; let go with the window.
  InstallationLock m_installationLock;
};

// The one update window, for callbacks that carry no context of their own; null until the
// window's initialisation sets it.
extern CMainDlg* g_mainDlg;

// Name mapping of a download item.
std::string localPathOf(const DownloadItem& item);
std::string remoteNameOf(const DownloadItem& item);
std::string remoteBaseOf(const CMainDlg& dlg);
void ensureParentDirs(const std::string& name);

// The download thread's progress display.
int downloadProgress(const char* name, std::uint64_t received, std::uint64_t total, std::int32_t reserved);
