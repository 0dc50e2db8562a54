#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/window.h"
#include "tests/kit/bounded_wait.h"

namespace {

// Records which messages were handled, in order and on which thread. kSendInside sends kInner to
// the window from inside its own handler.
class Window : public kit::CWindowWnd {
 public:
  kit::LRESULT HandleMessage(kit::UINT message, kit::WPARAM wParam, kit::LPARAM) override {
    handledOn = std::this_thread::get_id();
    handled.push_back(message);
    if (message == kSendInside) innerResult = SendMessage(kInner, 4);
    if (message == kQuit) kit::MessageLoop::instance().Quit();
    return static_cast<kit::LRESULT>(message + wParam);
  }
  static constexpr kit::UINT kQuit = kit::WM_USER + 1;
  static constexpr kit::UINT kSendInside = kit::WM_USER + 2;
  static constexpr kit::UINT kInner = kit::WM_USER + 3;
  std::thread::id handledOn;
  std::vector<kit::UINT> handled;
  kit::LRESULT innerResult = 0;
};

// Runs the loop on this thread; a loop that does not end by itself is ended and fails the test.
bool runEnds() {
  kit::MessageLoop& loop = kit::MessageLoop::instance();
  return testing_support::endsWithin([&] { loop.Run(); }, [&] { loop.Quit(); });
}

TEST(MessageLoop, ASendFromAWorkerRunsOnTheWindowThreadAndWaitsForTheResult) {
  Window window;
  std::atomic<kit::LRESULT> result{0};
  std::thread worker([&] {
    result = window.SendMessage(kit::WM_USER + 52, 3);
    window.SendMessage(Window::kQuit);
  });
  EXPECT_TRUE(runEnds());
  worker.join();
  EXPECT_EQ(result.load(), static_cast<kit::LRESULT>(kit::WM_USER + 55));
  EXPECT_EQ(window.handledOn, std::this_thread::get_id());
}

TEST(MessageLoop, ASendOnTheWindowThreadIsHandledAtOnceAheadOfQueuedMessages) {
  Window window;
  std::thread worker([&] { window.PostMessage(Window::kSendInside); });
  worker.join();
  window.PostMessage(kit::WM_USER + 9);
  window.PostMessage(Window::kQuit);
  EXPECT_TRUE(runEnds());
  // Queued behind the posts it would wait forever; handled at once it comes before them.
  EXPECT_EQ(window.handled,
            (std::vector<kit::UINT>{Window::kSendInside, Window::kInner, kit::WM_USER + 9, Window::kQuit}));
  EXPECT_EQ(window.innerResult, static_cast<kit::LRESULT>(Window::kInner + 4));
  // The thread stays the window thread after its loop: a send is handled right here.
  EXPECT_EQ(window.SendMessage(kit::WM_USER + 7), static_cast<kit::LRESULT>(kit::WM_USER + 7));
}

TEST(MessageLoop, AQuitBeforeTheLoopRunsStillEndsItOnce) {
  kit::MessageLoop& loop = kit::MessageLoop::instance();
  // A worker may finish the run before the window thread enters its loop.
  std::thread early([&] { loop.Quit(); });
  early.join();
  EXPECT_TRUE(runEnds());
  // The quit is used up: the next loop runs its work until a quit of its own.
  Window window;
  window.PostMessage(kit::WM_USER + 9);
  window.PostMessage(Window::kQuit);
  EXPECT_TRUE(runEnds());
  EXPECT_EQ(window.handled, (std::vector<kit::UINT>{kit::WM_USER + 9, Window::kQuit}));
}

}  // namespace
