/*
 * Exercises the system backend with real and hand-built data: skin pictures and GIFs are decoded,
 * lines of text are drawn, and a window is created, painted, woken and closed. Picture and text
 * tests create their own backend and judge the returned pixels with the small helpers below.
 * Window tests share a fixture whose Recorder logs the messages the backend delivers, and their
 * waits go through waitReturns() so that a hang becomes a failure. The choice of font files is
 * tested separately, on a temporary directory of empty files.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/backend.h"
#include "kit/resources.h"
#include "kit/sdl/font_files.h"
#include "tests/kit/bounded_wait.h"
#include "tests/kit/gif_builder.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using kit::Bitmap;
using kit::ImageFrames;

// In premultiplied form no colour channel can exceed alpha: 0x80402010 passes, 0x40800000 fails
// because red 0x80 is above alpha 0x40. A bitmap without pixels passes.
bool isPremultiplied(const Bitmap& bitmap) {
  for (std::uint32_t pixel : bitmap.pixels) {
    const std::uint32_t a = pixel >> 24;
    if (((pixel >> 16) & 0xFF) > a || ((pixel >> 8) & 0xFF) > a || (pixel & 0xFF) > a) return false;
  }
  return true;
}

bool hasPixel(const Bitmap& bitmap, std::uint32_t wanted) {
  for (std::uint32_t pixel : bitmap.pixels) {
    if (pixel == wanted) return true;
  }
  return false;
}

// Compares alpha alone, whatever the colour: 0 asks for a fully transparent pixel, 255 for a fully
// opaque one.
bool hasAlpha(const Bitmap& bitmap, std::uint32_t alpha) {
  for (std::uint32_t pixel : bitmap.pixels) {
    if (pixel >> 24 == alpha) return true;
  }
  return false;
}

// --- pictures ---------------------------------------------------------------------------------

struct SkinImage {
  // Together with `id` this is the key the resource is loaded by, and it also forms the test's
  // name.
  const char* type;
  int id;
  int width;
  int height;
  // A count above 1 also turns on the animation checks: positive delays and neighbouring frames
  // that differ.
  size_t frames;
};

class SkinImages : public testing::TestWithParam<SkinImage> {};

TEST_P(SkinImages, DecodeToPremultipliedFramesOfTheirSizeWithTransparentAndOpaqueParts) {
  const SkinImage& image = GetParam();
  std::string bytes;
  ASSERT_TRUE(kit::LoadResourceBytes(image.type, image.id, bytes));
  auto backend = kit::createSystemBackend();
  ImageFrames decoded;
  ASSERT_TRUE(backend->decodeImage(bytes, decoded));
  ASSERT_EQ(decoded.frames.size(), image.frames);
  // Asserted rather than expected, because the loop below indexes the delays by frame number.
  ASSERT_EQ(decoded.delaysMs.size(), image.frames);
  for (size_t i = 0; i < decoded.frames.size(); ++i) {
    const Bitmap& frame = decoded.frames[i];
    EXPECT_EQ(frame.width, image.width) << "frame " << i;
    EXPECT_EQ(frame.height, image.height) << "frame " << i;
    ASSERT_EQ(frame.pixels.size(), static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
    EXPECT_TRUE(hasAlpha(frame, 0)) << "frame " << i << " has no transparent pixel";
    EXPECT_TRUE(hasAlpha(frame, 255)) << "frame " << i << " has no opaque pixel";
    EXPECT_TRUE(isPremultiplied(frame)) << "frame " << i;
    if (image.frames > 1) {
      EXPECT_GT(decoded.delaysMs[i], 0) << "frame " << i;
      if (i > 0) {
        // A decoder that repeated its first picture 30 times would pass the other checks; this one
        // catches it.
        EXPECT_NE(frame.pixels, decoded.frames[i - 1].pixels) << "frames " << i - 1 << " and " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Skin, SkinImages,
                         testing::Values(SkinImage{"PNG", 120, 377, 276, 1}, SkinImage{"PNG", 119, 325, 45, 1},
                                         SkinImage{"GIF", 118, 282, 282, 30}),
                         [](const testing::TestParamInfo<SkinImage>& image) {
                           // Yields names such as PNG120. GoogleTest needs them unique within the
                           // suite and made of letters, digits and underscores.
                           return std::string(image.param.type) + std::to_string(image.param.id);
                         });

TEST(SdlBackendImages, GifFramesAreComposedByTheDisposalOfTheFrameBefore) {
  using testing_support::filledRows;
  // The blue square covers (2,2) to (5,5), so of the three probed pixels only (3,3) lies in it.
  // Frame 2 must show the hole the cleared square leaves. Frame 3 tells restoring from clearing:
  // the corner under the green patch has to be red again, not transparent, while the hole at (3,3)
  // stays.
  const std::vector<testing_support::GifFrame> frames = {
      {0, 0, filledRows(10, 10, 'R'), 1, 5},  // red everywhere, kept
      {2, 2, filledRows(4, 4, 'B'), 2, 1},    // a blue square, cleared afterwards
      {0, 0, filledRows(2, 2, 'G'), 3, 0},    // a green corner, undone afterwards
      {9, 9, {"B"}, 1, 2},                    // a blue dot
  };
  const std::string gif = testing_support::buildGif(10, 10, frames);
  auto backend = kit::createSystemBackend();
  ImageFrames decoded;
  ASSERT_TRUE(backend->decodeImage(gif, decoded));
  ASSERT_EQ(decoded.frames.size(), 4u);
  const std::uint32_t red = 0xFFFF0000u;
  const std::uint32_t blue = 0xFF0000FFu;
  const std::uint32_t green = 0xFF00FF00u;
  const std::uint32_t clear = 0;
  struct Expected {
    std::uint32_t corner;  // (0, 0)
    std::uint32_t square;  // (3, 3)
    std::uint32_t dot;     // (9, 9)
    // The GIF stores hundredths of a second: 5 gives 50 ms, 2 gives 20 ms, while 1 and 0 give 10
    // and 0 ms and are both raised to 100.
    int delayMs;
  };
  // Delays under 20 ms count as 100 ms; 20 ms stays.
  const Expected expected[] = {
      {red, red, red, 50}, {red, blue, red, 100}, {green, clear, red, 100}, {red, clear, blue, 20}};
  for (size_t i = 0; i < 4; ++i) {
    // Every frame must come back at the full 10 x 10 screen size, although the later ones store
    // only 4 x 4, 2 x 2 and 1 x 1 pixels.
    const Bitmap& frame = decoded.frames[i];
    ASSERT_EQ(frame.width, 10);
    ASSERT_EQ(frame.height, 10);
    EXPECT_EQ(frame.at(0, 0), expected[i].corner) << "frame " << i;
    EXPECT_EQ(frame.at(3, 3), expected[i].square) << "frame " << i;
    EXPECT_EQ(frame.at(9, 9), expected[i].dot) << "frame " << i;
    EXPECT_EQ(decoded.delaysMs[i], expected[i].delayMs) << "frame " << i;
  }
}

TEST(SdlBackendImages, BytesThatAreNoPictureAreRefused) {
  auto backend = kit::createSystemBackend();
  std::string png;
  // A real picture is needed for the last case below: its first third begins like a proper PNG but
  // breaks off, so checking the signature alone would not refuse it. "GIF89a" does the same for
  // GIF, with nothing after the signature.
  ASSERT_TRUE(kit::LoadResourceBytes("PNG", 120, png));
  for (const std::string& bytes :
       {std::string(), std::string("not a picture"), std::string("GIF89a"), png.substr(0, png.size() / 3)}) {
    ImageFrames decoded;
    EXPECT_FALSE(backend->decodeImage(bytes, decoded)) << bytes.size() << " bytes";
    // A refusal must not leave half-decoded frames in the output.
    EXPECT_TRUE(decoded.frames.empty());
  }
}

// --- text -------------------------------------------------------------------------------------

const kit::FontSpec kLabelFont{"微软雅黑", 24, false};

// `name` becomes the test's suffix; `rgb` is 0xRRGGBB with no alpha, which the tests add where
// they compare pixels.
struct TextColour {
  const char* name;
  std::uint32_t rgb;
};

class SdlBackendTextColours : public testing::TestWithParam<TextColour> {};

TEST_P(SdlBackendTextColours, TheTipIsALineOfGlyphsInItsColourOnTransparency) {
  auto backend = kit::createSystemBackend();
  Bitmap text;
  ASSERT_TRUE(backend->renderText("正在检测版本...", kLabelFont, GetParam().rgb, text));
  // At least one em of 24 pixels but less than two, so the text was laid out as a single line.
  EXPECT_GE(text.height, 24);
  EXPECT_LT(text.height, 48);
  // Six CJK characters of 24 pixels and three dots.
  EXPECT_GE(text.width, 6 * 20);
  ASSERT_EQ(text.pixels.size(), static_cast<size_t>(text.width) * static_cast<size_t>(text.height));
  EXPECT_TRUE(hasPixel(text, 0xFF000000u | GetParam().rgb)) << "no opaque pixel of the colour";
  EXPECT_TRUE(hasPixel(text, 0)) << "no transparent pixel";
  EXPECT_TRUE(isPremultiplied(text));
  // Every pixel is the colour at some coverage: nothing else is drawn.
  for (std::uint32_t pixel : text.pixels) {
    // Takes the pixel's own alpha as its coverage and recomputes the whole pixel from it. The
    // comparison is exact, so the renderer has to round just as kit::premultiplied does. A fully
    // transparent pixel must equal that function's result for alpha 0.
    const std::uint32_t a = pixel >> 24;
    ASSERT_EQ(pixel, kit::premultiplied(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(GetParam().rgb >> 16),
                                        static_cast<std::uint8_t>(GetParam().rgb >> 8),
                                        static_cast<std::uint8_t>(GetParam().rgb)));
  }
}

INSTANTIATE_TEST_SUITE_P(Labels, SdlBackendTextColours,
                         testing::Values(TextColour{"White", 0xFFFFFF}, TextColour{"Green", 0x00FF00}),
                         [](const testing::TestParamInfo<TextColour>& colour) { return colour.param.name; });

TEST(SdlBackendText, ChineseCharactersAreRealGlyphsNotTheMissingGlyphBox) {
  auto backend = kit::createSystemBackend();
  // A font without them draws the same box for each; different characters differ.
  const char* const characters[] = {"正", "在", "检", "测"};
  std::vector<Bitmap> drawn;
  for (const char* character : characters) {
    Bitmap glyph;
    ASSERT_TRUE(backend->renderText(character, kLabelFont, 0xFFFFFF, glyph)) << character;
    // Blank bitmaps of different widths would also differ from each other, so each glyph must
    // first prove that it has ink.
    EXPECT_TRUE(hasAlpha(glyph, 255)) << character << " is empty";
    drawn.push_back(glyph);
  }
  for (size_t i = 0; i < drawn.size(); ++i) {
    // Starting at i + 1 compares each pair once: four characters make six comparisons.
    for (size_t j = i + 1; j < drawn.size(); ++j) {
      EXPECT_NE(drawn[i].pixels, drawn[j].pixels) << characters[i] << " looks like " << characters[j];
    }
  }
}

// Heights get only a lower bound and an order, since a font's line may be taller than its em.
// Widths carry the exact check: two characters at 14 and 24 pixels should take 28 and 48, give or
// take 3.
TEST(SdlBackendText, SizesAreEmHeightsInPixelsForAnyFaceTheSkinNames) {
  auto backend = kit::createSystemBackend();
  Bitmap small;
  Bitmap large;
  Bitmap otherFace;
  ASSERT_TRUE(backend->renderText("正在", kit::FontSpec{"微软雅黑", 14, false}, 0xFFFFFF, small));
  ASSERT_TRUE(backend->renderText("正在", kLabelFont, 0xFFFFFF, large));
  // A face without a file of its own is drawn with the CJK fallback rather than not at all.
  ASSERT_TRUE(backend->renderText("正在", kit::FontSpec{"宋体", 24, false}, 0xFFFFFF, otherFace));
  EXPECT_GE(small.height, 14);
  EXPECT_GT(large.height, small.height);
  // Two full-width characters are two ems wide.
  EXPECT_NEAR(small.width, 28, 3);
  EXPECT_NEAR(large.width, 48, 3);
  EXPECT_TRUE(hasAlpha(otherFace, 255));
}

TEST(SdlBackendText, EmptyTextIsAnEmptyLineAndNoSizeIsNoFont) {
  auto backend = kit::createSystemBackend();
  Bitmap text;
  ASSERT_TRUE(backend->renderText("", kLabelFont, 0xFFFFFF, text));
  // Success with zero width but a full line's height differs from failure: an empty label still
  // takes up its line, whereas size 0 below is refused.
  EXPECT_EQ(text.width, 0);
  EXPECT_GE(text.height, 24);
  EXPECT_FALSE(backend->renderText("正在", kit::FontSpec{"微软雅黑", 0, false}, 0xFFFFFF, text));
}

TEST(SdlBackendFontFiles, YaHeiIsUsedForItsFaceWhereInstalledAndWenQuanYiForEveryFace) {
  const std::string debianWenQuanYi = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
  testing_support::TempDir fonts;
  // The files are empty, so the search has to go by name alone. The capitals and the nested
  // directory require it to ignore case and to descend into subdirectories.
  const std::string yaHei = fonts.write("windows/deeper/MSYH.TTC", "");
  const std::string wenQuanYi = fonts.write("cjk/wqy-microhei.ttc", "");
  // A decoy: another font with a similar name, which must not be reported in place of
  // wqy-microhei.ttc.
  fonts.write("cjk/wqy-zenhei.ttc", "");
  // The first directory does not exist; it has to be skipped without stopping the search of the
  // second.
  const kit::sdl::FontFiles found = kit::sdl::findFontFiles({fonts.path() + "/missing", fonts.path()});
  EXPECT_EQ(found.yaHei, yaHei);
  EXPECT_EQ(found.wenQuanYi, wenQuanYi);

  struct Case {
    const char* face;
    // Compared as a whole vector, so the order counts as well as the contents. The YaHei file
    // comes first for either of its names and is absent for 宋体; the Debian path is expected before
    // the WenQuanYi file found by the search.
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"微软雅黑", {yaHei, debianWenQuanYi, wenQuanYi}},
      {"Microsoft YaHei", {yaHei, debianWenQuanYi, wenQuanYi}},
      {"宋体", {debianWenQuanYi, wenQuanYi}},
  };
  for (const Case& c : cases) EXPECT_EQ(kit::sdl::fontFilesFor(c.face, found), c.files) << c.face;

  // Nothing installed beyond Debian's package: every face is drawn with it.
  const kit::sdl::FontFiles none = kit::sdl::findFontFiles({fonts.path() + "/missing"});
  // Exactly one entry: fonts that were not found are left out, not listed as empty paths.
  EXPECT_EQ(kit::sdl::fontFilesFor("微软雅黑", none), std::vector<std::string>{debianWenQuanYi});
}

// --- window and events ------------------------------------------------------------------------
// SDL's "dummy" video driver makes windows without a display, so the window's life and the
// event wait run anywhere.

class Recorder : public kit::WindowEvents {
 public:
  kit::LRESULT OnSystemMessage(kit::UINT message, kit::WPARAM, kit::LPARAM) override {
    messages.push_back(message);
    // Asks for the handle during the WM_CREATE call itself, since reading it after createWindow()
    // returned would not show that it was known in time. Other messages keep the stored value.
    handleAtCreate = message == kit::WM_CREATE && backend ? backend->nativeHandle() : handleAtCreate;
    return 0;
  }
  void OnExposed() override { ++exposed; }
  kit::Backend* backend = nullptr;
  std::vector<kit::UINT> messages;
  std::uintptr_t handleAtCreate = 0;
  int exposed = 0;
};

// The environment variable is a member, so it is set before SetUp() creates the backend. Being
// declared ahead of `backend`, it is also restored only after the backend has been destroyed.
class SdlBackendWindow : public testing::Test {
 protected:
  // SDL's window-less video driver, for this suite's tests only.
  testing_support::ScopedEnv videoDriver{"SDL_VIDEODRIVER", "dummy"};

  void SetUp() override {
    backend = kit::createSystemBackend();
    // Must precede createWindow(), because WM_CREATE arrives during that call and the recorder
    // then asks this pointer for the handle.
    events.backend = backend.get();
    params.className = "TesselUpdate";
    params.title = "微端更新器";
    params.width = 400;
    params.height = 600;
    params.toolWindow = true;
  }

  // Waits on this thread, the window's, as the message loop does. A wait that a lost wake would
  // leave hanging is woken again by a watchdog and fails the test.
  bool waitReturns(int timeoutMs) {
    return testing_support::endsWithin([&] { backend->waitEvents(timeoutMs); }, [&] { backend->wake(); });
  }

  std::unique_ptr<kit::Backend> backend;
  Recorder events;
  kit::WindowParams params;
};

TEST_F(SdlBackendWindow, CreationDeliversCreateAndClosingDestroysWithDestroyThenNcDestroy) {
  ASSERT_TRUE(backend->createWindow(params, &events));
  // The message has already been delivered when createWindow() returns; no event wait is needed to
  // receive it.
  ASSERT_EQ(events.messages, std::vector<kit::UINT>{kit::WM_CREATE});
  EXPECT_NE(events.handleAtCreate, 0u) << "the handle is known while WM_CREATE is handled";
  EXPECT_EQ(backend->nativeHandle(), events.handleAtCreate);
  EXPECT_FALSE(backend->createWindow(params, &events)) << "one window at a time";

  EXPECT_EQ(backend->defaultHandling(kit::WM_USER + 52, 0, 0), 0);
  EXPECT_NE(backend->nativeHandle(), 0u) << "only WM_CLOSE ends the window";

  EXPECT_EQ(backend->defaultHandling(kit::WM_CLOSE, 0, 0), 0);
  // The exact list also shows that the refused second createWindow() and the WM_USER message
  // delivered nothing to the recorder.
  EXPECT_EQ(events.messages, (std::vector<kit::UINT>{kit::WM_CREATE, kit::WM_DESTROY, kit::WM_NCDESTROY}));
  EXPECT_EQ(backend->nativeHandle(), 0u);
  backend->destroyWindow();  // nothing left to destroy, nothing delivered
  EXPECT_EQ(events.messages.size(), 3u);

  // A new window can follow the old one.
  ASSERT_TRUE(backend->createWindow(params, &events));
  backend->destroyWindow();
  // The second window brings the same three messages as the first, 3 + 3 = 6.
  EXPECT_EQ(events.messages.size(), 6u);
}

// Nothing is read back from the window. The test holds when every call returns and the last
// message delivered is WM_NCDESTROY.
TEST_F(SdlBackendWindow, FramesOfAnySizeAreShownWhileTheWindowLives) {
  ASSERT_TRUE(backend->createWindow(params, &events));
  backend->centerWindow();
  backend->showWindow(true, true);
  // The window's size, then ones that are too small and too large for it: what fits is shown.
  for (const auto& size : {std::make_pair(400, 600), std::make_pair(10, 700), std::make_pair(800, 20)}) {
    Bitmap frame(size.first, size.second);
    // Every third pixel is fully transparent and the rest are half-transparent premultiplied
    // colour, so presenting has to cope with alpha and not just opaque frames.
    for (size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = i % 3 ? 0x80402010u : 0;
    backend->present(frame);
  }
  // A default-constructed bitmap stands for a frame without pixels, which must be accepted as
  // well.
  backend->present(Bitmap());
  backend->showWindow(false, false);
  backend->destroyWindow();
  backend->present(Bitmap(400, 600));  // after the window: nothing happens
  EXPECT_EQ(events.messages.back(), kit::WM_NCDESTROY);
}

TEST_F(SdlBackendWindow, AWakeBeforeTheWaitStillEndsIt) {
  ASSERT_TRUE(backend->createWindow(params, &events));
  backend->wake();
  // The wake came before anyone was waiting, so it has to be remembered. If it were lost, this
  // wait would last until the watchdog stepped in and the check would fail.
  EXPECT_TRUE(waitReturns(-1));
  backend->destroyWindow();
}

TEST_F(SdlBackendWindow, WakesFromOtherThreadsEndTheWaitEveryTime) {
  ASSERT_TRUE(backend->createWindow(params, &events));
  for (int round = 0; round < 3; ++round) {
    // Many wakes at once are one event in the queue, and the one after the wait that took it
    // queues a new one.
    std::vector<std::thread> wakers;
    // Eight threads with 50 wakes each make 400 per round. All are joined before the wait, so it
    // starts with the wakes already made. Later rounds fail if taking the event does not allow the
    // next wake to queue another.
    for (int i = 0; i < 8; ++i) {
      wakers.emplace_back([this] {
        for (int j = 0; j < 50; ++j) backend->wake();
      });
    }
    for (std::thread& waker : wakers) waker.join();
    EXPECT_TRUE(waitReturns(-1)) << "round " << round;
  }
  // This wake races with the wait and may land before it or during it; either way the wait must
  // end. The thread is joined before the window is destroyed, so no wake overlaps the teardown.
  std::thread late([this] { backend->wake(); });
  EXPECT_TRUE(waitReturns(-1));
  late.join();
  backend->destroyWindow();
}

TEST_F(SdlBackendWindow, AWaitWithALimitEndsWithoutAWake) {
  ASSERT_TRUE(backend->createWindow(params, &events));
  // Nobody calls wake() here, so the time limit itself has to end the wait. With 0 the call only
  // looks for events and returns, and must not be taken as waiting without limit.
  EXPECT_TRUE(waitReturns(10));
  EXPECT_TRUE(waitReturns(0));
  backend->destroyWindow();
}

}  // namespace
