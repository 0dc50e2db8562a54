// No window at all: the run is the same, the skin is loaded and the labels change, but nothing is
// drawn and message boxes are lines on standard error.
#include <condition_variable>
#include <mutex>

#include "kit/backend.h"
#include "kit/unattended.h"

namespace kit {

namespace {

class HeadlessBackend : public Backend {
 public:
  bool decodeImage(const std::string&, ImageFrames&) override { return false; }
  bool renderText(const std::string&, const FontSpec&, std::uint32_t, Bitmap&) override { return false; }

  bool createWindow(const WindowParams&, WindowEvents* events) override {
    m_events = events;
    events->OnSystemMessage(WM_CREATE, 0, 0);
    return true;
  }
  void centerWindow() override {}
  void showWindow(bool, bool) override {}
  void present(const Bitmap&) override {}
  void destroyWindow() override {
    WindowEvents* events = m_events;
    m_events = nullptr;
    if (!events) return;
    events->OnSystemMessage(WM_DESTROY, 0, 0);
    events->OnSystemMessage(WM_NCDESTROY, 0, 0);
  }
  LRESULT defaultHandling(UINT message, WPARAM, LPARAM) override {
    if (message == WM_CLOSE) destroyWindow();
    return 0;
  }
  // Not a real handle, but never null, so that a created window reads as created.
  std::uintptr_t nativeHandle() const override { return m_events ? 1 : 0; }

  void waitEvents(int timeoutMs) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (timeoutMs < 0) {
      m_signal.wait(lock, [this] { return m_woken; });
    } else {
      m_signal.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_woken; });
    }
    m_woken = false;
  }
  void wake() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_woken = true;
    m_signal.notify_all();
  }

  void messageBox(const std::string& text, const std::string& title) override {
    unattendedLine("box: " + title + " | " + text);
  }

 private:
  WindowEvents* m_events = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_signal;
  bool m_woken = false;
};

}  // namespace

std::unique_ptr<Backend> createHeadlessBackend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace kit
