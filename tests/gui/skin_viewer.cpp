// Shows the launcher's window, skin and all, with texts of one's choosing, and closes it after a
// while: for the GUI smoke tests and for looking at the window by eye.
//   skin_viewer SECONDS [TIP [PROGRESS]]
// The window is made the way the launcher makes it (class, title, styles, size, centred, shown)
// and the texts are set by the launcher's own code.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main_dlg.h"
#include "kit/window.h"
#include "platform/console.h"

namespace {

class SkinViewer : public kit::WindowImplBase {
 public:
  SkinViewer(std::string tip, std::string progress) : m_tipText(std::move(tip)), m_progressText(std::move(progress)) {}

  const char* GetWindowClassName() const override { return "TesselUpdate"; }
  std::string GetSkinFile() override { return "4"; }
  kit::UILIB_RESOURCETYPE GetResourceType() const override { return kit::UILIB_RESOURCE; }

  void InitWindow() override {
    m_tip = dynamic_cast<kit::CLabelUI*>(m_PaintManager.FindControl("UPDATE_TIP"));
    m_progress = dynamic_cast<kit::CLabelUI*>(m_PaintManager.FindControl("UPDATE_PROGRESS"));
    setTexts(m_tipText, m_progressText);
  }

  void OnFinalMessage(void* hwnd) override {
    WindowImplBase::OnFinalMessage(hwnd);
    kit::MessageLoop::instance().Quit();
  }

 private:
  void setTexts(const std::string& tip, const std::string& progress) {
    app::CMainDlg::showBarTexts(m_tip, m_progress, tip, progress);
  }

  std::string m_tipText;
  std::string m_progressText;
  kit::CLabelUI* m_tip = nullptr;
  kit::CLabelUI* m_progress = nullptr;
};

// Closes the window once the time is up, unless it is gone before.
class Closer {
 public:
  Closer(kit::CWindowWnd& window, int seconds)
      : m_thread([this, &window, seconds] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (!m_signal.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_stop; })) window.Close();
        }) {}
  ~Closer() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_signal.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_signal;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (args.size() < 2 || args.size() > 4 || std::atoi(args[1].c_str()) <= 0) {
    std::fprintf(stderr, "usage: skin_viewer SECONDS [TIP [PROGRESS]]\n");
    return 2;
  }
  const int seconds = std::atoi(args[1].c_str());
  SkinViewer viewer(args.size() > 2 ? args[2] : "正在检测版本...", args.size() > 3 ? args[3] : "");
  kit::CPaintManagerUI::SetInstance(nullptr);
  if (!viewer.Create(nullptr, "微端更新器", kit::WS_VISIBLE | kit::WS_OVERLAPPEDWINDOW, kit::WS_EX_TOOLWINDOW, 0, 0,
                     400, 600)) {
    std::fprintf(stderr, "skin_viewer: the window can't be created\n");
    return 1;
  }
  viewer.CenterWindow();
  viewer.ShowWindow(true, true);
  {
    Closer closer(viewer, seconds);
    kit::CPaintManagerUI::MessageLoop();
  }
  return 0;
}
