#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/window.h"

namespace {

// Records on which thread each message was handled.
class Window : public kit::CWindowWnd {
 public:
  kit::LRESULT HandleMessage(kit::UINT message, kit::WPARAM wParam, kit::LPARAM) override {
    handledOn = std::this_thread::get_id();
    if (message == kQuit) kit::MessageLoop::instance().Quit();
    return static_cast<kit::LRESULT>(message + wParam);
  }
  static constexpr kit::UINT kQuit = kit::WM_USER + 1;
  std::thread::id handledOn;
};

TEST(MessageLoop, ASendFromAWorkerRunsOnTheWindowThreadAndWaitsForTheResult) {
  Window window;
  std::atomic<kit::LRESULT> result{0};
  std::thread worker([&] {
    result = window.SendMessage(kit::WM_USER + 52, 3);
    window.SendMessage(Window::kQuit);
  });
  kit::MessageLoop::instance().Run();
  worker.join();
  EXPECT_EQ(result.load(), static_cast<kit::LRESULT>(kit::WM_USER + 55));
  EXPECT_EQ(window.handledOn, std::this_thread::get_id());
}

TEST(MessageLoop, ASendOnTheWindowThreadIsHandledAtOnce) {
  Window window;
  std::thread worker([&] { window.PostMessage(kit::WM_USER + 2); });
  worker.join();
  kit::LRESULT nested = 0;
  window.PostMessage(kit::WM_USER + 3);
  std::thread quitter([&] { window.SendMessage(Window::kQuit); });
  kit::MessageLoop::instance().Run();
  quitter.join();
  nested = window.SendMessage(kit::WM_USER + 7);  // no loop running: handled right here
  EXPECT_EQ(nested, static_cast<kit::LRESULT>(kit::WM_USER + 7));
}

TEST(MessageLoop, AQuitBeforeTheLoopRunsStillEndsIt) {
  // A worker may finish the run before the window thread enters its loop.
  std::thread early([] { kit::MessageLoop::instance().Quit(); });
  early.join();
  kit::MessageLoop::instance().Run();  // returns at once
  SUCCEED();
}

}  // namespace
