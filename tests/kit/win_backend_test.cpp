/*
 * Exercises the system backend against real Windows: image decoding, text drawing, the native
 * window, waiting and waking, message boxes, and finally a skinned kit window on top of it all.
 * One fixture starts COM for the test's thread and owns a backend; a second adds a hidden 400 by
 * 600 window whose messages go to a recorder. The tests of the loop share the process-wide message
 * loop, so whatever they attach or queue has to be gone before they return. Waits that might hang
 * run under a time limit together with an action that ends them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/backend.h"
#include "kit/resources.h"
#include "kit/window.h"
#include "tests/kit/bounded_wait.h"
#include "tests/kit/gif_builder.h"
// After the kit's headers: <windows.h> defines macros of the names they declare.
#include "platform/win/win32.h"
// COM, which the lean system headers leave out.
#include <objbase.h>
// The kit's windows have members of these names; the system's macros would rename them.
#undef SendMessage
#undef PostMessage

namespace {

using kit::Bitmap;

// Pixels are 32-bit values with alpha on top, then red, green and blue: 0x80402010 has alpha 0x80,
// red 0x40, green 0x20 and blue 0x10. The alpha needs no mask, as the unsigned shift leaves just
// its eight bits.
std::uint32_t alphaOf(std::uint32_t pixel) { return pixel >> 24; }
std::uint32_t redOf(std::uint32_t pixel) { return (pixel >> 16) & 0xFF; }
std::uint32_t greenOf(std::uint32_t pixel) { return (pixel >> 8) & 0xFF; }
std::uint32_t blueOf(std::uint32_t pixel) { return pixel & 0xFF; }

size_t countPixels(const Bitmap& bitmap, const std::function<bool(std::uint32_t)>& wanted) {
  return static_cast<size_t>(std::count_if(bitmap.pixels.begin(), bitmap.pixels.end(), wanted));
}

// The right and bottom edges are exclusive, so {12,7,389,283} covers exactly 377 by 276 pixels.
size_t countPixelsIn(const Bitmap& bitmap, const kit::Rect& box, const std::function<bool(std::uint32_t)>& wanted) {
  size_t count = 0;
  for (int y = box.top; y < box.bottom; ++y) {
    for (int x = box.left; x < box.right; ++x) count += wanted(bitmap.at(x, y)) ? 1 : 0;
  }
  return count;
}

// Premultiplied: no colour component can exceed the pixel's alpha.
bool isPremultiplied(const Bitmap& bitmap) {
  // Under this rule 0x80FF0000 fails, since red 255 is above alpha 128, and a fully transparent
  // pixel has to be 0 altogether. A bitmap without pixels passes, so the tests also count the
  // pixels they expect.
  return countPixels(bitmap, [](std::uint32_t p) {
           return redOf(p) > alphaOf(p) || greenOf(p) > alphaOf(p) || blueOf(p) > alphaOf(p);
         }) == 0;
}

// WIC needs COM on the calling thread, which the program's entry provides.
class WinBackend : public ::testing::Test {
 protected:
  // A thread on which COM is already running gives another success code, which passes here too and
  // needs the same closing call in TearDown.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override {
    // Destroyed here and not together with the fixture, because COM objects have to be released
    // before COM is shut down on the thread.
    backend.reset();
    CoUninitialize();
  }
  // Member initialisers run when the fixture is constructed, so the backend exists before SetUp
  // has started COM.
  std::unique_ptr<kit::Backend> backend = kit::createSystemBackend();
};

// ---- images -------------------------------------------------------------------------------

TEST_F(WinBackend, DecodesTheSkinsStillImagesWithTheirAlpha) {
  struct Case {
    int resource;
    int width;
    int height;
  };
  for (const Case& c : {Case{120, 377, 276}, Case{119, 325, 45}}) {
    SCOPED_TRACE(c.resource);
    std::string bytes;
    ASSERT_TRUE(kit::LoadResourceBytes("PNG", c.resource, bytes));
    kit::ImageFrames image;
    ASSERT_TRUE(backend->decodeImage(bytes, image));
    // A still image comes back as a list of one frame, in the same structure as an animation.
    ASSERT_EQ(image.frames.size(), 1u);
    EXPECT_EQ(image.width(), c.width);
    EXPECT_EQ(image.height(), c.height);
    const Bitmap& pixels = image.frames[0];
    // Both images have see-through, solid and soft-edged pixels.
    EXPECT_GT(countPixels(pixels, [](std::uint32_t p) { return alphaOf(p) == 0; }), 0u);
    EXPECT_GT(countPixels(pixels, [](std::uint32_t p) { return alphaOf(p) == 255; }), 0u);
    // Without partly transparent pixels the check for premultiplied colours would say little,
    // since fully opaque ones pass it whatever their colour.
    EXPECT_GT(countPixels(pixels, [](std::uint32_t p) { return alphaOf(p) > 0 && alphaOf(p) < 255; }), 0u);
    EXPECT_TRUE(isPremultiplied(pixels));
  }
}

TEST_F(WinBackend, DecodesTheAnimationIntoWholeFramesWithTheirDelays) {
  std::string bytes;
  ASSERT_TRUE(kit::LoadResourceBytes("GIF", 118, bytes));
  kit::ImageFrames image;
  ASSERT_TRUE(backend->decodeImage(bytes, image));
  ASSERT_EQ(image.frames.size(), 30u);
  ASSERT_EQ(image.delaysMs.size(), 30u);
  for (size_t i = 0; i < image.frames.size(); ++i) {
    SCOPED_TRACE(i);
    // Each frame has the size of the whole picture, so it can be shown by itself without the
    // frames before it.
    EXPECT_EQ(image.frames[i].width, 282);
    EXPECT_EQ(image.frames[i].height, 282);
    EXPECT_EQ(image.delaysMs[i], 50);
    EXPECT_GT(countPixels(image.frames[i], [](std::uint32_t p) { return alphaOf(p) == 0; }), 0u);
    EXPECT_GT(countPixels(image.frames[i], [](std::uint32_t p) { return alphaOf(p) == 255; }), 0u);
    EXPECT_TRUE(isPremultiplied(image.frames[i]));
  }
  // The sparks run round the ring.
  EXPECT_NE(image.frames[0].pixels, image.frames[1].pixels);
  // Also compares with a frame half-way through the thirty, so a decoder that merely switched
  // between two pictures would be more likely to show.
  EXPECT_NE(image.frames[0].pixels, image.frames[15].pixels);
}

TEST_F(WinBackend, DecodesAlsoOnAThreadThatDidNotStartCom) {
  std::string bytes;
  ASSERT_TRUE(kit::LoadResourceBytes("PNG", 119, bytes));
  kit::ImageFrames image;
  bool decoded = false;
  // The new thread never initialises COM itself, so the decoder has to manage that. The join comes
  // before the results are read, which makes the plain bool sufficient.
  std::thread fresh([&] { decoded = backend->decodeImage(bytes, image); });
  fresh.join();
  EXPECT_TRUE(decoded);
  EXPECT_EQ(image.width(), 325);
}

TEST_F(WinBackend, RefusesBytesThatAreNoImage) {
  // Nothing at all, a bare GIF signature, and a complete PNG signature followed by rubbish. The
  // last two show that recognising the format is not enough; the content has to decode.
  for (const std::string& bytes :
       {std::string(), std::string("GIF89a"), std::string("\x89PNG\r\n\x1a\n garbage", 17)}) {
    kit::ImageFrames image;
    EXPECT_FALSE(backend->decodeImage(bytes, image)) << bytes;
  }
}

// All four are either fully clear or fully opaque, where premultiplying changes nothing, so
// results can be compared for equality.
constexpr std::uint32_t kClear = 0x00000000;
constexpr std::uint32_t kRed = 0xFFFF0000;
constexpr std::uint32_t kGreen = 0xFF00FF00;
constexpr std::uint32_t kBlue = 0xFF0000FF;

TEST_F(WinBackend, ComposesAnimationFramesByTheirPlaceAndDisposal) {
  // One pixel to check: the index of the composed frame, the position on the 4 by 4 screen and the
  // expected value.
  struct Expect {
    size_t frame;
    int x;
    int y;
    std::uint32_t pixel;
  };
  struct Case {
    const char* name;
    std::vector<testing_support::GifFrame> frames;
    std::vector<Expect> expected;
  };
  const std::vector<std::string> solidRed(4, "RRRR");
  // Each GIF frame lists its left and top, its rows of colour letters with a dot for transparent,
  // its disposal and its delay. A disposal takes effect when the next frame is drawn, not on its
  // own frame. In the background case the green square is therefore still there in frame 1, while
  // in frame 2 pixel 3,3 is clear and the red at 0,0, outside the square, has stayed. In the
  // previous-picture case frame 2 shows red again where frame 1 was green.
  const std::vector<Case> cases = {
      {"a kept frame stays under the next",
       {{0, 0, solidRed, 1, 5}, {1, 1, {"GG", "GG"}, 1, 5}},
       {{0, 0, 0, kRed}, {1, 0, 0, kRed}, {1, 1, 1, kGreen}, {1, 2, 2, kGreen}, {1, 3, 3, kRed}}},
      {"unspecified disposal keeps the frame too",
       {{0, 0, solidRed, 0, 5}, {1, 1, {"G"}, 0, 5}},
       {{1, 0, 0, kRed}, {1, 1, 1, kGreen}}},
      {"transparent pixels show the picture below",
       {{0, 0, solidRed, 1, 5}, {0, 0, {"G.", ".G"}, 1, 5}},
       {{1, 0, 0, kGreen}, {1, 1, 0, kRed}, {1, 0, 1, kRed}, {1, 1, 1, kGreen}}},
      {"restoring the background clears only the frame's rectangle",
       {{0, 0, {"RR", "RR"}, 1, 5}, {2, 2, {"GG", "GG"}, 2, 5}, {2, 0, {"B"}, 1, 5}},
       {{1, 3, 3, kGreen}, {2, 0, 0, kRed}, {2, 3, 3, kClear}, {2, 2, 2, kClear}, {2, 2, 0, kBlue}}},
      {"restoring the previous picture undoes the frame",
       {{0, 0, solidRed, 1, 5}, {0, 0, {"GG", "GG"}, 3, 5}, {3, 3, {"B"}, 1, 5}},
       {{1, 0, 0, kGreen}, {2, 0, 0, kRed}, {2, 1, 1, kRed}, {2, 3, 3, kBlue}}},
      {"the first frame may sit anywhere on a transparent screen",
       {{1, 2, {"B"}, 1, 5}},
       {{0, 0, 0, kClear}, {0, 1, 2, kBlue}, {0, 3, 3, kClear}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit::ImageFrames image;
    ASSERT_TRUE(backend->decodeImage(testing_support::buildGif(4, 4, c.frames), image));
    ASSERT_EQ(image.frames.size(), c.frames.size());
    for (const Bitmap& frame : image.frames) {
      // Holds also where the stored frame is a single pixel: what comes out is the whole screen.
      EXPECT_EQ(frame.width, 4);
      EXPECT_EQ(frame.height, 4);
    }
    for (const Expect& e : c.expected) {
      EXPECT_EQ(image.frames[e.frame].at(e.x, e.y), e.pixel) << "frame " << e.frame << " at " << e.x << "," << e.y;
    }
  }
}

TEST_F(WinBackend, AnimationDelaysComeInMillisecondsWithTinyOnesAsATenthOfASecond) {
  // Pairs of the delay stored in the GIF, in hundredths of a second, and the expected
  // milliseconds. From 2 upwards the value is multiplied by ten; 0 and 1 both become 100, so such
  // an animation does not race.
  const std::vector<std::pair<int, int>> delays = {{0, 100}, {1, 100}, {2, 20}, {7, 70}, {150, 1500}};
  std::vector<testing_support::GifFrame> frames;
  for (const auto& delay : delays) frames.push_back({0, 0, {"R"}, 1, delay.first});
  kit::ImageFrames image;
  ASSERT_TRUE(backend->decodeImage(testing_support::buildGif(1, 1, frames), image));
  ASSERT_EQ(image.delaysMs.size(), delays.size());
  for (size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(image.delaysMs[i], delays[i].second) << delays[i].first;
}

// ---- text ---------------------------------------------------------------------------------

const kit::FontSpec kTipFont{"微软雅黑", 24, false};

TEST_F(WinBackend, DrawsTheStatusTextInItsColourOnTransparency) {
  // White looks the same with its channels swapped. 0x3366CC has three different ones, so an
  // exchange of red and blue would show.
  for (std::uint32_t rgb : {0xFFFFFFu, 0x00FF00u, 0x3366CCu}) {
    SCOPED_TRACE(rgb);
    Bitmap text;
    ASSERT_TRUE(backend->renderText("正在检测版本...", kTipFont, rgb, text));
    // A line of a 24-pixel font: at least the em, at most about twice it; six ideographs of
    // about an em each and three dots.
    EXPECT_GE(text.height, 24);
    EXPECT_LE(text.height, 48);
    EXPECT_GE(text.width, 6 * 20);
    EXPECT_LE(text.width, 9 * 24);
    // The rows follow each other without padding.
    ASSERT_EQ(text.pixels.size(), static_cast<size_t>(text.width) * static_cast<size_t>(text.height));
    const std::uint32_t solid = 0xFF000000u | rgb;
    EXPECT_GT(countPixels(text, [&](std::uint32_t p) { return p == solid; }), 0u);
    EXPECT_GT(countPixels(text, [](std::uint32_t p) { return p == 0; }), 0u);
    // Anti-aliased edges are the same colour, only fainter.
    EXPECT_GT(countPixels(text, [](std::uint32_t p) { return alphaOf(p) > 0 && alphaOf(p) < 255; }), 0u);
    EXPECT_TRUE(isPremultiplied(text));
    EXPECT_EQ(countPixels(text,
                          [&](std::uint32_t p) {
                            const std::uint32_t a = alphaOf(p);
                            auto matches = [a](std::uint32_t got, std::uint32_t full) {
                              // The premultiplied value, rounded: a full 204 at alpha 128 gives
                              // (26112 + 127) / 255 = 102, so 100 to 104 are accepted.
                              const std::uint32_t want = (full * a + 127) / 255;
                              // The 2 is added to the drawn value instead of subtracted from the
                              // wanted one, because the values are unsigned and 0 - 2 would wrap
                              // round to a huge number.
                              return got + 2 >= want && got <= want + 2;
                            };
                            return !(matches(redOf(p), (rgb >> 16) & 0xFF) && matches(greenOf(p), (rgb >> 8) & 0xFF) &&
                                     matches(blueOf(p), rgb & 0xFF));
                          }),
              0u);
  }
}

TEST_F(WinBackend, ChineseCharactersHaveTheirOwnGlyphs) {
  // A font without them would draw the same empty box for each.
  Bitmap first;
  Bitmap second;
  ASSERT_TRUE(backend->renderText("正", kTipFont, 0xFFFFFF, first));
  ASSERT_TRUE(backend->renderText("检", kTipFont, 0xFFFFFF, second));
  // Enough solid pixels in both rule out that one of them is merely blank, which would also make
  // the two bitmaps differ.
  EXPECT_GT(countPixels(first, [](std::uint32_t p) { return alphaOf(p) == 255; }), 10u);
  EXPECT_GT(countPixels(second, [](std::uint32_t p) { return alphaOf(p) == 255; }), 10u);
  EXPECT_NE(first.pixels, second.pixels);
}

TEST_F(WinBackend, TextSizeFollowsTheFontsPixelSize) {
  Bitmap small;
  Bitmap large;
  // The same text in both calls, so that a difference in size can come from the font alone.
  ASSERT_TRUE(backend->renderText("（50%）", kit::FontSpec{"微软雅黑", 14, false}, 0x00FF00, small));
  ASSERT_TRUE(backend->renderText("（50%）", kTipFont, 0x00FF00, large));
  EXPECT_GE(small.height, 14);
  EXPECT_LT(small.height, large.height);
  EXPECT_LT(small.width, large.width);
}

TEST_F(WinBackend, AnEmptyTextIsAnEmptyBitmap) {
  Bitmap text;
  // Nothing to draw counts as success; the caller gets a bitmap of width 0 rather than an error.
  ASSERT_TRUE(backend->renderText("", kTipFont, 0xFFFFFF, text));
  EXPECT_EQ(text.width, 0);
  EXPECT_TRUE(text.empty());
}

// ---- the window ---------------------------------------------------------------------------

// Records every message the window gets and gives it the system's handling.
class Recorder : public kit::WindowEvents {
 public:
  explicit Recorder(kit::Backend& backend) : m_backend(backend) {}
  kit::LRESULT OnSystemMessage(kit::UINT message, kit::WPARAM wParam, kit::LPARAM lParam) override {
    // Noted before it is handled, because the handling can deliver further messages inside the
    // call. The default for WM_CLOSE destroys the window, for example, and the messages of that
    // would otherwise be listed ahead of their cause.
    messages.push_back(message);
    // Read at this moment because the window is still being created and createWindow has not
    // returned yet.
    if (message == WM_CREATE) handleDuringCreate = m_backend.nativeHandle();
    return m_backend.defaultHandling(message, wParam, lParam);
  }
  void OnExposed() override {}
  bool saw(kit::UINT message) const { return std::find(messages.begin(), messages.end(), message) != messages.end(); }

  std::vector<kit::UINT> messages;
  // Stays 0 if WM_CREATE never arrives or the backend does not know its window by then.
  std::uintptr_t handleDuringCreate = 0;

 private:
  kit::Backend& m_backend;
};

// The class name and the size are what the tests below look the window up by and measure, so a
// change here has to be made there as well.
kit::WindowParams updateWindowParams() {
  kit::WindowParams params;
  params.className = "TesselUpdate";
  params.title = "微端更新器";
  params.width = 400;
  params.height = 600;
  params.toolWindow = true;
  return params;
}

class WinBackendWindow : public WinBackend {
 protected:
  void SetUp() override {
    WinBackend::SetUp();
    ASSERT_TRUE(backend->createWindow(updateWindowParams(), &recorder));
    hwnd = reinterpret_cast<HWND>(backend->nativeHandle());
    ASSERT_NE(hwnd, nullptr);
  }
  void TearDown() override {
    // Comes first, while the recorder and COM are still there for the window's last messages.
    // Tests that have already destroyed the window can leave this as it is, since destroying twice
    // does nothing.
    backend->destroyWindow();
    WinBackend::TearDown();
  }
  RECT windowRect() const {
    RECT rect{};
    GetWindowRect(hwnd, &rect);
    return rect;
  }
  // The backend belongs to the base class and is constructed before this member, so it can be
  // dereferenced here.
  Recorder recorder{*backend};
  HWND hwnd = nullptr;
};

TEST_F(WinBackendWindow, IsACaptionlessLayeredToolWindowFoundByItsClassName) {
  // A null title matches any, so the window is found by its class alone.
  EXPECT_EQ(FindWindowW(L"TesselUpdate", nullptr), hwnd);
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_EQ(platform::win::narrow(title), "微端更新器");
  const LONG_PTR exStyle = GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  EXPECT_TRUE(exStyle & WS_EX_LAYERED);
  EXPECT_TRUE(exStyle & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(style & WS_POPUP);
  // WS_CAPTION consists of two bits, WS_BORDER and WS_DLGFRAME. Comparing with 0 demands that
  // neither is set.
  EXPECT_EQ(style & WS_CAPTION, 0);
  EXPECT_EQ(style & WS_THICKFRAME, 0);
  // Creating does not show the window; that is left to showWindow.
  EXPECT_FALSE(IsWindowVisible(hwnd));
  const RECT rect = windowRect();
  EXPECT_EQ(rect.right - rect.left, 400);
  EXPECT_EQ(rect.bottom - rect.top, 600);
}

TEST_F(WinBackendWindow, DeliversCreationBeforeCreateReturns) {
  ASSERT_TRUE(recorder.saw(WM_CREATE));
  const auto create = std::find(recorder.messages.begin(), recorder.messages.end(), WM_CREATE);
  const auto ncCreate = std::find(recorder.messages.begin(), recorder.messages.end(), WM_NCCREATE);
  // The iterators compare by position in the list. Had WM_NCCREATE not been recorded, its iterator
  // would be the end and the comparison would fail as well.
  EXPECT_LT(ncCreate, create);
  // The kit learns its handle while it handles WM_CREATE.
  EXPECT_EQ(recorder.handleDuringCreate, reinterpret_cast<std::uintptr_t>(hwnd));
}

TEST_F(WinBackendWindow, DestroyingDeliversTheLastTwoMessagesInOrder) {
  backend->destroyWindow();
  // Guards the index below, which counts two back from the end.
  ASSERT_GE(recorder.messages.size(), 2u);
  EXPECT_EQ(recorder.messages[recorder.messages.size() - 2], static_cast<kit::UINT>(WM_DESTROY));
  EXPECT_EQ(recorder.messages.back(), static_cast<kit::UINT>(WM_NCDESTROY));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(backend->nativeHandle(), 0u);
  EXPECT_EQ(FindWindowW(L"TesselUpdate", nullptr), nullptr);
  // A second destroy has nothing left to do.
  const size_t seen = recorder.messages.size();
  backend->destroyWindow();
  EXPECT_EQ(recorder.messages.size(), seen);
}

TEST_F(WinBackendWindow, TheDefaultHandlingOfCloseDestroysTheWindow) {
  // The message goes straight to the default handling, so the recorder does not see the close
  // itself, just the messages of the destruction it causes.
  backend->defaultHandling(WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(recorder.messages.back(), static_cast<kit::UINT>(WM_NCDESTROY));
}

TEST_F(WinBackendWindow, ShowsAndHides) {
  struct Step {
    bool show;
    bool focus;
  };
  // Visibility has to follow the first flag alone. The last step asks for focus while hiding,
  // which must not bring the window back.
  for (const Step& step : {Step{true, false}, Step{false, false}, Step{true, true}, Step{false, true}}) {
    SCOPED_TRACE(std::to_string(step.show) + " " + std::to_string(step.focus));
    backend->showWindow(step.show, step.focus);
    EXPECT_EQ(IsWindowVisible(hwnd) != 0, step.show);
  }
}

TEST_F(WinBackendWindow, CentresOnTheWorkAreaOfItsMonitor) {
  backend->centerWindow();
  MONITORINFO monitor{};
  // GetMonitorInfoW fails unless the structure carries its own size.
  monitor.cbSize = sizeof(monitor);
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor));
  const RECT rect = windowRect();
  const RECT& work = monitor.rcWork;
  EXPECT_EQ(rect.right - rect.left, 400);
  // Compares the margins on both sides. With an odd remainder they cannot be equal: 1001 - 400
  // leaves 601, split into 300 and 301, hence the allowed difference of 1.
  EXPECT_LE(std::abs((rect.left - work.left) - (work.right - rect.right)), 1);
  EXPECT_LE(std::abs((rect.top - work.top) - (work.bottom - rect.bottom)), 1);
}

TEST_F(WinBackendWindow, APresentedFrameBecomesTheWindowsPicture) {
  // The system takes the frame's size for the window's: a frame that was not shown leaves the
  // window as it was.
  for (const auto& size : {std::make_pair(400, 600), std::make_pair(320, 240)}) {
    Bitmap frame(size.first, size.second);
    // The first half of the pixels gets a half-transparent colour that is validly premultiplied:
    // its components 0x40, 0x20 and 0x10 are all below the alpha 0x80.
    std::fill(frame.pixels.begin(), frame.pixels.begin() + static_cast<std::ptrdiff_t>(frame.pixels.size() / 2),
              0x80402010u);
    backend->present(frame);
    const RECT rect = windowRect();
    EXPECT_EQ(rect.right - rect.left, size.first);
    EXPECT_EQ(rect.bottom - rect.top, size.second);
  }
}

TEST_F(WinBackend, AskingForASecondWindowFails) {
  Recorder first(*backend);
  Recorder second(*backend);
  ASSERT_TRUE(backend->createWindow(updateWindowParams(), &first));
  EXPECT_FALSE(backend->createWindow(updateWindowParams(), &second));
  // The refusal has to come before a second window is created, not after creating one and taking
  // it down again.
  EXPECT_FALSE(second.saw(WM_CREATE));
  backend->destroyWindow();
  // Once the first is gone, a new one can be had.
  EXPECT_TRUE(backend->createWindow(updateWindowParams(), &second));
  EXPECT_TRUE(second.saw(WM_CREATE));
  backend->destroyWindow();
}

// ---- waiting and waking -------------------------------------------------------------------

// Waits on this thread, the window's. A wait that a lost wake would leave hanging is ended with a
// message of the system's own, which fails the test.
bool waitEnds(kit::Backend& backend) {
  // Fetched here because the rescuing message has to come from another thread while this one is
  // blocked; asked for inside that lambda, the id would be that of the thread running it.
  const DWORD thread = GetCurrentThreadId();
  return testing_support::endsWithin([&] { backend.waitEvents(-1); },
                                     [thread] { PostThreadMessageW(thread, WM_NULL, 0, 0); });
}

// Runs the kit's loop on this thread; a loop that does not end by itself is ended and fails.
bool runEnds() {
  kit::MessageLoop& loop = kit::MessageLoop::instance();
  return testing_support::endsWithin([&] { loop.Run(); }, [&] { loop.Quit(); });
}

TEST_F(WinBackendWindow, AWakeFromAnotherThreadEndsTheWait) {
  std::thread waker([this] { backend->wake(); });
  EXPECT_TRUE(waitEnds(*backend));  // whether the wake came before or during the wait
  // Joined only after the wait, so the wake may fall on either side of its beginning.
  waker.join();
}

TEST_F(WinBackend, AWakeBeforeAnyWindowStillEndsTheNextWait) {
  // There is no window yet to receive a message, so the wake has to be remembered in some other
  // way until the wait begins.
  backend->wake();
  EXPECT_TRUE(waitEnds(*backend));
}

TEST_F(WinBackendWindow, WakesInARowAreOneMessageAndALostOneSilencesNothing) {
  backend->wake();
  backend->wake();
  // Taken away as a loop that is not ours might take it.
  MSG msg;
  // Counts and removes what is queued from WM_APP to 0xBFFF, the range Windows leaves to
  // applications for private messages. The null window takes in messages of the thread as well as
  // those of its windows.
  int wakes = 0;
  while (PeekMessageW(&msg, nullptr, WM_APP, 0xBFFF, PM_REMOVE)) ++wakes;
  EXPECT_EQ(wakes, 1);
  // The backend still counts its message as queued; a wake that comes before the next wait must
  // end it all the same.
  std::thread waker([this] { backend->wake(); });
  // Joined before the wait, so this wake has certainly happened by then and cannot end the wait by
  // arriving during it.
  waker.join();
  EXPECT_TRUE(waitEnds(*backend));
}

TEST_F(WinBackendWindow, WorkSentFromAWorkerRunsInsideAModalLoopOfTheWindowThread) {
  kit::MessageLoop& loop = kit::MessageLoop::instance();
  // The loop has to know its thread and its backend before the worker starts, so that the sent
  // work is handed to this thread and this thread is woken for it.
  loop.ClaimWindowThread();
  loop.Attach(backend.get(), nullptr);
  std::thread::id ranOn;
  std::thread worker([&] {
    loop.Send([&] {
      ranOn = std::this_thread::get_id();
      // Posts the quit to the thread it is called on. Were the work to run on the worker, the loop
      // below would not end by itself and the time limit would fail the test.
      PostQuitMessage(0);  // ends the modal loop below
    });
  });
  // What a message box or a window drag does on the window thread: a loop of the system's own.
  const DWORD thread = GetCurrentThreadId();
  EXPECT_TRUE(testing_support::endsWithin(
      [] {
        MSG msg;
        // GetMessageW gives 0 for WM_QUIT and -1 for an error, so the loop goes on for positive
        // results only. It knows nothing of the kit; the sent work can run only through the
        // messages it dispatches.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
          TranslateMessage(&msg);
          DispatchMessageW(&msg);
        }
      },
      [thread] { PostThreadMessageW(thread, WM_QUIT, 0, 0); }));
  worker.join();
  // The loop outlives the test, while the backend is destroyed in TearDown, so the connection has
  // to be cut here.
  loop.Detach();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(WinBackendWindow, AQuitMessageEndsTheWaitAndTheKitsLoop) {
  PostQuitMessage(0);
  // This wait takes the quit message from the queue, and the request to end is kept for the loop
  // that runs next.
  EXPECT_TRUE(waitEnds(*backend));
  bool ranInLoop = false;
  kit::MessageLoop& loop = kit::MessageLoop::instance();
  loop.Post([&] {
    ranInLoop = true;
    kit::MessageLoop::instance().Quit();
  });
  // The quit asked for by the quit message ends the loop before the work.
  EXPECT_TRUE(runEnds());
  EXPECT_FALSE(ranInLoop);
  // The work is still queued; it runs now and ends this loop.
  if (!ranInLoop) {
    EXPECT_TRUE(runEnds());
  }
  EXPECT_TRUE(ranInLoop);
}

// ---- message boxes -----------------------------------------------------------------------

TEST_F(WinBackend, AMessageBoxHasNoOwnerAnOkButtonOnlyAndTheTextsAsGiven) {
  // Written by the thread of the box and polled by this one, hence atomic.
  std::atomic<bool> closed{false};
  // The call does not return until the box is answered, so it needs a thread of its own.
  std::thread shower([&] {
    backend->messageBox("找不到cryptdll动态库", "提示");
    closed = true;
  });
  // The box appears on its own thread; it is answered as a user would, with OK.
  HWND box = nullptr;
  // Also stops when the call has returned without a box being found, which then fails the test
  // instead of searching for ever.
  while (!box && !closed) {
    // #32770 is the class Windows gives its standard dialogs, message boxes included; the title
    // tells this one from others.
    box = FindWindowW(L"#32770", platform::win::widen("提示").c_str());
    if (!box) Sleep(10);
  }
  ASSERT_NE(box, nullptr) << "no box was shown";
  wchar_t text[128] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 128);  // the system box's text control
  EXPECT_EQ(platform::win::narrow(text), "找不到cryptdll动态库");
  EXPECT_EQ(GetWindow(box, GW_OWNER), nullptr);
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(box, IDOK)));
  // A button may be missing or present but hidden; either will do as long as the user sees nothing
  // but OK.
  for (int other : {IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES, IDNO}) {
    const HWND button = GetDlgItem(box, other);
    EXPECT_FALSE(button && IsWindowVisible(button)) << other;
  }
  // Posting the command with the button's number has the effect of pressing it. It goes through
  // the queue of the box's own thread.
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  shower.join();
  EXPECT_TRUE(closed);
}

// ---- the kit's window on this backend -----------------------------------------------------

class SkinWindow : public kit::WindowImplBase {
 public:
  const char* GetWindowClassName() const override { return "TesselUpdate"; }
  // Read as the number of a resource and not as a file name, because of the resource type returned
  // below.
  std::string GetSkinFile() override { return "4"; }
  kit::UILIB_RESOURCETYPE GetResourceType() const override { return kit::UILIB_RESOURCE; }
  void InitWindow() override { initialised = true; }
  kit::LRESULT HandleMessage(kit::UINT message, kit::WPARAM wParam, kit::LPARAM lParam) override {
    if (message == kPing) {
      pingedOn = std::this_thread::get_id();
      // An answer of its own, so that the sender can tell that its message arrived here and that
      // the result travelled back.
      return 52;
    }
    return WindowImplBase::HandleMessage(message, wParam, lParam);
  }
  void OnFinalMessage(void* hwnd) override {
    // The base class finishes its own work first; after that the loop is told to end, which is
    // what lets the test go on once the window is gone.
    WindowImplBase::OnFinalMessage(hwnd);
    finished = true;
    kit::MessageLoop::instance().Quit();
  }
  // Messages from WM_USER upwards are free for a window class to define for itself, so this does
  // not collide with one of the system's.
  static constexpr kit::UINT kPing = WM_USER + 52;
  bool initialised = false;
  bool finished = false;
  std::thread::id pingedOn;
};

TEST_F(WinBackend, TheSkinnedWindowDrawsItsSkinAndServesItsLoop) {
  // Has to come before Create: the kit's window uses the backend set here, not the one the fixture
  // holds.
  kit::setBackend(kit::createSystemBackend());
  SkinWindow window;
  ASSERT_NE(window.Create(nullptr, "微端更新器", WS_VISIBLE | WS_OVERLAPPEDWINDOW, WS_EX_TOOLWINDOW, 0, 0, 400, 600),
            nullptr);
  EXPECT_TRUE(window.initialised);
  EXPECT_EQ(FindWindowW(L"TesselUpdate", nullptr), static_cast<HWND>(window.GetHWND()));
  window.CenterWindow();
  window.ShowWindow(true, true);

  // Gives the composed picture directly, so the checks do not depend on what else is on the
  // screen.
  const Bitmap frame = window.m_PaintManager.Render();
  ASSERT_EQ(frame.width, 400);
  ASSERT_EQ(frame.height, 600);
  // Written as position plus size; the logo therefore spans 12 to 389 and 7 to 283. The two text
  // boxes lie on the bar and overlap each other between x 246 and 348.
  const kit::Rect logo{12, 7, 12 + 377, 7 + 276};
  const kit::Rect bar{41, 300, 41 + 325, 300 + 45};
  const kit::Rect tip{58, 306, 58 + 290, 306 + 30};
  const kit::Rect progress{246, 306, 246 + 110, 306 + 30};
  EXPECT_GT(countPixelsIn(frame, logo, [](std::uint32_t p) { return alphaOf(p) == 255; }), 1000u);
  EXPECT_GT(countPixelsIn(frame, bar, [](std::uint32_t p) { return alphaOf(p) > 0; }), 10000u);
  // The skin's texts: the tip in white, the percentage in green.
  EXPECT_GT(countPixelsIn(frame, tip, [](std::uint32_t p) { return p == 0xFFFFFFFFu; }), 50u);
  // Asks for clearly more green than red, which takes in the soft edges of the green digits and
  // leaves out the white text that shares part of this box.
  EXPECT_GT(countPixelsIn(frame, progress, [](std::uint32_t p) { return greenOf(p) > redOf(p) + 100; }), 20u);
  // Outside every image the window is see-through.
  for (const auto& point : {std::make_pair(5, 380), std::make_pair(200, 500), std::make_pair(2, 2)}) {
    EXPECT_EQ(frame.at(point.first, point.second), 0u) << point.first << "," << point.second;
  }

  std::atomic<kit::LRESULT> pinged{0};
  // Messages sent from another thread are answered when this thread handles its own, so the worker
  // blocks until the loop below runs. Closing destroys the window, the final message asks the loop
  // to quit, and the loop returns.
  std::thread worker([&] {
    pinged = window.SendMessage(SkinWindow::kPing);
    window.SendMessage(WM_CLOSE);
  });
  window.m_PaintManager.Invalidate();
  // Ends when the window is gone.
  EXPECT_TRUE(testing_support::endsWithin([] { kit::CPaintManagerUI::MessageLoop(); },
                                          [] { kit::MessageLoop::instance().Quit(); }));
  worker.join();
  EXPECT_EQ(pinged.load(), 52);
  // Although sent by the worker, the message has to be handled on the thread that created the
  // window.
  EXPECT_EQ(window.pingedOn, std::this_thread::get_id());
  EXPECT_TRUE(window.finished);
  EXPECT_EQ(FindWindowW(L"TesselUpdate", nullptr), nullptr);
}

}  // namespace
