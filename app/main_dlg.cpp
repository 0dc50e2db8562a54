#include "app/main_dlg.h"

#include "kit/unattended.h"
#include "platform/process_info.h"

namespace app {

// The run's reports and the channel's messages, handed to the window's thread. The run and the hub
// hold this object for as long as they like and may report after the window is gone: only the
// window's thread reads or clears the window pointer, so a report reaches a live window or nothing.
class WindowReports : public update::RunObserver {
 public:
  explicit WindowReports(CMainDlg* dlg) : m_dlg(dlg) {}

  // Window thread.
  void forget() { m_dlg = nullptr; }

  void showTexts(const std::string& tip, const std::string& progress) override {
    onWindowThread([&](CMainDlg& dlg) { dlg.setTexts(tip, progress); });
  }
  void runFailed(const std::string& text, const std::string& title) override {
    onWindowThread([&](CMainDlg& dlg) { dlg.failRun(text, title); });
  }
  // A message from elsewhere in the process (the channel's hub), as the system would send it.
  void deliver(kit::UINT message, kit::WPARAM wParam, kit::LPARAM lParam) {
    onWindowThread([&](CMainDlg& dlg) { dlg.SendMessage(message, wParam, lParam); });
  }
  void installerReady() override {
    onWindowThread([](CMainDlg& dlg) { dlg.SendMessage(WM_RUN_INSTALLER); });
  }
  void updateFinished() override {
    onWindowThread([](CMainDlg& dlg) { dlg.SendMessage(WM_UPDATE_FINISHED); });
  }

 private:
  template <typename Work>
  void onWindowThread(const Work& work) {
    kit::MessageLoop::instance().Send([&] {
      if (m_dlg) work(*m_dlg);
    });
  }

  CMainDlg* m_dlg;
};

CMainDlg::CMainDlg() : m_servers(update::ServerSettings::current()), m_reports(std::make_shared<WindowReports>(this)) {}

CMainDlg::~CMainDlg() {
  // The run's workers may outlive the window: from here on their reports reach nobody.
  m_reports->forget();
  if (m_hub) m_hub->setWindow(nullptr);
  // The window's end is the end of the message loop; an object whose window never existed
  // leaves the loop alone.
  if (m_created) kit::MessageLoop::instance().Quit();
}

void CMainDlg::attachToChannel(ipc::ChannelHub& hub) {
  m_hub = &hub;
  hub.setWindow([reports = m_reports](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    reports->deliver(message, wParam, lParam);
  });
}

void CMainDlg::startRun() {
  m_run = std::make_shared<update::UpdateRun>(m_reports, m_servers, workerStarter());
  m_run->start();
}

update::UpdateRun::StartThread CMainDlg::workerStarter() { return update::UpdateRun::detachedThreads(); }

void CMainDlg::showBarTexts(kit::CLabelUI* tipLabel, kit::CLabelUI* progressLabel, const std::string& tip,
                            const std::string& progress) {
  constexpr int kBesideProgress = 180;
  constexpr int kAlone = 290;
  if (tipLabel) {
    tipLabel->SetTextStyle(kit::kTextCenter);
    tipLabel->SetText(tip);
    const int width = progress.empty() ? kAlone : kBesideProgress;
    if (tipLabel->GetFixedWidth() != width) {
      tipLabel->SetFixedWidth(width);
      tipLabel->NeedParentUpdate();
    }
  }
  if (progressLabel) {
    progressLabel->SetTextStyle(progress.empty() ? kit::kTextRight : kit::kTextLeft);
    progressLabel->SetText(progress);
  }
}

void CMainDlg::setTexts(const std::string& tip, const std::string& progress) {
  showBarTexts(m_tipLabel, m_progressLabel, tip, progress);
  if (kit::isUnattended()) {
    // Progress reports repeat the same texts many times a second; a line tells a change.
    std::string line = "label: " + tip + " | " + progress;
    std::lock_guard<std::mutex> lock(m_shownMutex);
    if (line != m_shownTexts) {
      m_shownTexts = line;
      kit::unattendedLine(line);
    }
  }
}

void CMainDlg::showBox(const std::string& text, const std::string& title) { kit::MessageBoxUI(text, title); }

// Other threads are still running: end at once rather than run static destructors under them.
// The hub's registrations go first: the family's other members would otherwise keep a reader
// that is gone in every channel.
void CMainDlg::endProcess() {
  if (m_hub && kit::MessageLoop::instance().IsWindowThread()) m_hub->leaveChannels();
  platform::exitProcess(0);
}

void CMainDlg::failRun(const std::string& text, const std::string& title) {
  showBox(text, title);
  endProcess();
}

}  // namespace app
