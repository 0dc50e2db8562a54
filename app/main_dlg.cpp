#include "app/main_dlg.h"

#include "kit/unattended.h"
#include "platform/process_info.h"

CMainDlg* g_mainDlg = nullptr;

CMainDlg::CMainDlg() : m_servers(ServerSettings::current()) {}

void CMainDlg::attachToChannel(ChannelHub& hub) {
  hub.setWindow([this](unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    SendMessage(message, wParam, lParam);
  });
}

void CMainDlg::setTexts(const std::string& tip, const std::string& progress) {
  constexpr int kBesideProgress = 180;
  constexpr int kAlone = 290;
  if (m_tipLabel) {
    m_tipLabel->SetTextStyle(kit::kTextCenter);
    m_tipLabel->SetText(tip);
    const int width = progress.empty() ? kAlone : kBesideProgress;
    if (m_tipLabel->GetFixedWidth() != width) {
      m_tipLabel->SetFixedWidth(width);
      m_tipLabel->NeedParentUpdate();
    }
  }
  if (m_progressLabel) {
    m_progressLabel->SetTextStyle(progress.empty() ? kit::kTextRight : kit::kTextLeft);
    m_progressLabel->SetText(progress);
  }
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
void CMainDlg::endProcess() { platform::exitProcess(0); }

void CMainDlg::startThread(unsigned (*entry)(void*), std::thread::id& id) {
  std::thread worker(entry, this);
  id = worker.get_id();
  worker.detach();
}

void CMainDlg::failRun(const char* text) {
  showBox(text, "提示");
  endProcess();
}
