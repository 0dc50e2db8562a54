// The update window: the view of one run. The run itself is an update::UpdateRun; the window
// starts it, shows what it reports and carries out the hand-offs that end the process.
//
// Error convention of this folder: the end of every run is a window message or a failure box;
// a step that fails shows the box the run already has for it and ends the process with exit
// code 0. Nothing here only logs a failure the player would be left waiting on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/hub.h"
#include "kit/controls.h"
#include "kit/window.h"
#include "platform/timer.h"
#include "update/servers.h"
#include "update/update_run.h"

namespace app {

// Window messages of a run; both parameters are always 0.
inline constexpr kit::UINT WM_START_CLIENT = kit::WM_USER + 50;             // finishing display reached 100
inline constexpr kit::UINT WM_CLIENT_STARTED = kit::WM_USER + 51;           // client runs: empty channel, wait, end
inline constexpr kit::UINT WM_UPDATE_FINISHED = kit::WM_USER + 52;          // shortcut and finishing display
inline constexpr kit::UINT WM_RUN_INSTALLER = kit::WM_USER + 53;            // the installer alone was fetched
inline constexpr kit::UINT WM_CHANNEL_NOTIFY = ipc::kChannelNotifyMessage;  // end on behalf of the channel
static_assert(WM_CHANNEL_NOTIFY == kit::WM_USER + 99);

class WindowReports;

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
  void attachToChannel(ipc::ChannelHub& hub);

  // Shows the tip, and the progress text beside it when there is one. Callable from any thread.
  void setTexts(const std::string& tip, const std::string& progress);
  // The labels' part of setTexts, for any window that carries the launcher's bar: with a
  // percentage the tip is centred over the bar's left part, else over the whole bar. Null labels
  // are left alone.
  static void showBarTexts(kit::CLabelUI* tipLabel, kit::CLabelUI* progressLabel, const std::string& tip,
                           const std::string& progress);

  // Starts the run on its own workers; what it reports reaches this window on its thread.
  void startRun();
  // The running update, once started.
  const std::shared_ptr<update::UpdateRun>& run() const { return m_run; }

  // The update is finished: the desktop shortcut, then the count-up to 100 that ends in
  // WM_START_CLIENT. Window thread.
  void finishUpdate();
  // The finishing timer's callback; the context is the CMainDlg.
  static void finishTimerProc(void* dlg, bool timedOut);

  // The window's share of the run.
  kit::CLabelUI* m_tipLabel = nullptr;
  kit::CLabelUI* m_progressLabel = nullptr;
  std::unique_ptr<platform::TimerQueue> m_timerQueue;
  std::int32_t m_percent = 0;

  // Where this run's servers are; read from the settings once.
  update::ServerSettings m_servers;

 protected:
  // The end of a run that failed: a message box, then the process ends with exit code 0. Tests
  // replace both.
  virtual void showBox(const std::string& text, const std::string& title);
  [[noreturn]] virtual void endProcess();

  // How the run's workers start; the default is threads that nobody joins.
  virtual update::UpdateRun::StartThread workerStarter();
  // Starts `program` (its path is quoted, never split at blanks) with `arguments` exactly as
  // given; false when it can't be started. Tests replace it.
  virtual bool startProgram(const std::string& program, const std::string& arguments,
                            const std::string& currentDirectory);
  // The MD5 entry points; false when the system's MD5 library or one of them is missing.
  virtual bool loadMd5();
  // Sends a window message to this window from the finishing timer's thread.
  virtual void sendFromTimer(kit::UINT message);
  // Starts the finishing timer's ticks every 10 ms; 0, or the system's error code.
  virtual int startFinishTimer();
  // The one-second pause before the end after the client started.
  virtual void pauseBeforeEnd();

 private:
  friend class WindowReports;
  // A failure box, then the end of the process.
  void failRun(const std::string& text, const std::string& title);
  // Empties the launcher's own channel before the process ends.
  void leaveChannel();
  void runInstaller();
  void startClient();
  // The client can't be started: its box, then the end.
  void clientFailed();

  std::mutex m_shownMutex;
  std::string m_shownTexts;  // what the unattended lines last said
  // Timer callbacks may overlap when one is late: the count and the one WM_START_CLIENT are
  // decided under this lock.
  std::mutex m_percentMutex;
  bool m_startSent = false;
  bool m_ending = false;             // the channel's end request is being carried out (window thread)
  ipc::ChannelHub* m_hub = nullptr;  // the hub whose notifications reach this window
  std::shared_ptr<WindowReports> m_reports;
  std::shared_ptr<update::UpdateRun> m_run;
};

}  // namespace app
