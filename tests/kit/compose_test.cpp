// Frames as the kit composes them: pictures and texts of a small skin drawn source-over into a
// premultiplied frame, cut to their controls, aligned in their boxes; decoded and drawn once and
// presented again only when something changed; a skinned window on the headless backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/canvas.h"
#include "kit/paint_manager.h"
#include "kit/window.h"
#include "tests/kit/bounded_wait.h"
#include "tests/kit/painting_backend.h"

namespace {

using kit::Bitmap;
using testing_support::picture;
using testing_support::Skin;

// The letters the expected pictures are drawn in.
// clang-format off
const std::vector<std::pair<std::uint32_t, char>> kPalette = {
    {0x00000000u, '.'},  // see-through
    {0xFFFFFFFFu, 'W'},
    {0xFF000000u, 'K'},
    {0xFFFF0000u, 'R'},
    {0xFF00FF00u, 'G'},
    {0xFF0000FFu, 'B'},
    {0x80800000u, 'r'},  // half-transparent red on nothing
    {0xFF80007Fu, 'm'},  // half-transparent red over blue
    {0xFFFF7F7Fu, 'p'},  // half-transparent red over white
};
// clang-format on

// Fonts of 2 and 3 pixels: a character of text is a block of 2 x 2 (or 3 x 3) pixels.
std::string window(const std::string& inner, const std::string& attributes = "") {
  return "<Window" + attributes +
         "><Font name=\"Test Sans\" size=\"2\" default=\"true\"/><Font name=\"Test Sans\" size=\"3\" bold=\"true\"/>" +
         inner + "</Window>";
}

// The pictures: 901 opaque blue 6 x 6, 902 half-transparent red 2 x 2, 903 two frames of 3 x 2
// ("RGB" over "WK." then "BGR" over ".KW"), 904 bytes that are no picture; 999 does not exist.
const char* const kComposedSkin = R"(
  <VerticalLayout>
    <Control name="band" height="2" width="4" bkimage="res='901' restype='img'" />
    <Label name="tip" height="3" text="ab" textcolor="#0000FF00" />
    <GifAnim name="pattern" float="true" pos="8,0,0,0" autosize="true" autoplay="false" bkimage="res='903' restype='img'" />
    <Control name="badge" float="true" pos="3,0,0,0" width="2" height="2" bkimage="res='902' restype='img'" />
    <Control name="missing" float="true" pos="0,6,0,0" width="4" height="2" bkimage="res='999' restype='img'" />
    <Control name="broken" float="true" pos="6,6,0,0" width="4" height="2" bkimage="res='904' restype='img'" />
  </VerticalLayout>)";

// ---- composition ------------------------------------------------------------------------------

struct CompositionCase {
  const char* name;
  const char* windowAttributes;
  std::vector<std::string> expected;
};
void PrintTo(const CompositionCase& c, std::ostream* out) { *out << c.name; }

class Composition : public testing::TestWithParam<CompositionCase> {};

TEST_P(Composition, DrawsEachControlOverTheOnesBeforeCutToItsPlace) {
  Skin skin;
  ASSERT_TRUE(skin.load(window(kComposedSkin, GetParam().windowAttributes), 12, 8)) << skin.error;
  // The band cuts its picture to 4 x 2; the badge is blended over the band and over what lies
  // under it; the text's colour is opaque though the skin gives it alpha 0, as the system's text
  // drawing ignores that byte; the pattern keeps its see-through pixel; a missing picture and one
  // that can't be decoded draw nothing.
  EXPECT_EQ(skin.render(kPalette), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Skins, Composition,
                         testing::Values(CompositionCase{"SeeThroughWindow",
                                                         " bktrans=\"true\"",
                                                         {
                                                             "BBBmr...RGB.",
                                                             "BBBmr...WK..",
                                                             "GGGG........",
                                                             "GGGG........",
                                                             "............",
                                                             "............",
                                                             "............",
                                                             "............",
                                                         }},
                                         CompositionCase{"OpaqueWindow",
                                                         "",
                                                         {
                                                             "BBBmpWWWRGBW",
                                                             "BBBmpWWWWKWW",
                                                             "GGGGWWWWWWWW",
                                                             "GGGGWWWWWWWW",
                                                             "WWWWWWWWWWWW",
                                                             "WWWWWWWWWWWW",
                                                             "WWWWWWWWWWWW",
                                                             "WWWWWWWWWWWW",
                                                         }}),
                         [](const testing::TestParamInfo<CompositionCase>& c) { return std::string(c.param.name); });

TEST(Canvas, PicturesHangingOverTheFramesEdgesAreCutThere) {
  testing_support::PaintingBackend backend;
  kit::ImageFrames pattern;
  ASSERT_TRUE(backend.decodeImage("kit-test-picture 3 2 frame 1 FFFF0000 FF00FF00 FF0000FF FFFFFFFF FF000000 00000000",
                                  pattern));
  Bitmap frame(4, 3);
  kit::Canvas canvas(frame, backend);
  const kit::Rect everywhere{-100, -100, 100, 100};
  canvas.drawBitmap(pattern.frames[0], -1, -1, everywhere);           // only "K." shows, at the top left
  canvas.drawBitmap(pattern.frames[0], 2, 2, everywhere);             // only "RG" shows, at the bottom right
  canvas.drawBitmap(pattern.frames[0], 1, 0, kit::Rect{2, 0, 3, 1});  // only the G under the clip
  EXPECT_EQ(picture(frame, kPalette), (std::vector<std::string>{"K.G.", "....", "..RG"}));
}

TEST(Blending, SourceOverOfPremultipliedPixels) {
  struct Case {
    const char* name;
    std::uint32_t dst;
    std::uint32_t src;
    std::uint32_t out;
  };
  const Case cases[] = {
      {"an opaque pixel replaces", 0xFF0000FFu, 0xFFFF0000u, 0xFFFF0000u},
      {"a see-through pixel keeps", 0xFF0000FFu, 0x00000000u, 0xFF0000FFu},
      {"half red over blue", 0xFF0000FFu, 0x80800000u, 0xFF80007Fu},
      {"half red over nothing stays half red", 0x00000000u, 0x80800000u, 0x80800000u},
      {"half red over half green", 0x80008000u, 0x80800000u, 0xC0804000u},
  };
  for (const Case& c : cases) EXPECT_EQ(kit::blendOver(c.dst, c.src), c.out) << c.name;

  // Whatever meets, the result is premultiplied and as opaque as the two together.
  for (int da = 0; da <= 255; da += 15) {
    for (int sa = 0; sa <= 255; sa += 15) {
      const std::uint32_t dst = kit::premultiplied(static_cast<std::uint8_t>(da), 255, 40, 200);
      const std::uint32_t src = kit::premultiplied(static_cast<std::uint8_t>(sa), 10, 255, 90);
      const std::uint32_t out = kit::blendOver(dst, src);
      const int a = static_cast<int>(out >> 24);
      EXPECT_NEAR(a, sa + da * (255 - sa) / 255.0, 1.0) << da << " " << sa;
      for (int shift : {0, 8, 16}) EXPECT_LE(static_cast<int>((out >> shift) & 0xFF), a) << da << " " << sa;
    }
  }
}

// ---- text -------------------------------------------------------------------------------------

struct AlignmentCase {
  const char* name;
  kit::UINT style;
  const char* text;
  kit::Rect inked;  // where the text's pixels are
};
void PrintTo(const AlignmentCase& c, std::ostream* out) { *out << c.name; }

class TextAlignment : public testing::TestWithParam<AlignmentCase> {};

TEST_P(TextAlignment, PutsTheLineWhereItsStyleSaysAndCutsItToItsBox) {
  const AlignmentCase& c = GetParam();
  Skin skin;
  ASSERT_TRUE(skin.load(window("<VerticalLayout><Label name='box' float='true' pos='2,1,0,0' width='10' height='6'"
                               " textcolor='#FFFF0000'/></VerticalLayout>",
                               " bktrans='true'"),
                        16, 10))
      << skin.error;
  kit::CLabelUI* box = skin.label("box");
  ASSERT_NE(box, nullptr);
  box->SetText(c.text);
  box->SetTextStyle(c.style);
  const Bitmap frame = skin.manager.Render();
  kit::Rect inked{frame.width, frame.height, 0, 0};
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      if (frame.at(x, y) == 0) continue;
      EXPECT_EQ(frame.at(x, y), 0xFFFF0000u) << x << "," << y;
      inked = kit::Rect{std::min(inked.left, x), std::min(inked.top, y), std::max(inked.right, x + 1),
                        std::max(inked.bottom, y + 1)};
    }
  }
  EXPECT_EQ(inked.left, c.inked.left);
  EXPECT_EQ(inked.top, c.inked.top);
  EXPECT_EQ(inked.right, c.inked.right);
  EXPECT_EQ(inked.bottom, c.inked.bottom);
}

// The box is (2, 1) to (12, 7); "ab" is 4 x 2 pixels, "abcdefgh" 16 x 2.
INSTANTIATE_TEST_SUITE_P(
    Styles, TextAlignment,
    testing::Values(AlignmentCase{"LeftTop", kit::kTextLeft | kit::kTextSingleLine, "ab", {2, 1, 6, 3}},
                    AlignmentCase{"LeftCentred", kit::kTextLeft | kit::kTextVCenter, "ab", {2, 3, 6, 5}},
                    AlignmentCase{"CentredTop", kit::kTextCenter, "ab", {5, 1, 9, 3}},
                    AlignmentCase{"CentredCentred", kit::kTextCenter | kit::kTextVCenter, "ab", {5, 3, 9, 5}},
                    AlignmentCase{"CentredBottom", kit::kTextCenter | kit::kTextBottom, "ab", {5, 5, 9, 7}},
                    AlignmentCase{"RightCentred", kit::kTextRight | kit::kTextVCenter, "ab", {8, 3, 12, 5}},
                    AlignmentCase{"RightBottom", kit::kTextRight | kit::kTextBottom, "ab", {8, 5, 12, 7}},
                    AlignmentCase{"TooWideLeft", kit::kTextLeft, "abcdefgh", {2, 1, 12, 3}},
                    AlignmentCase{"TooWideCentred", kit::kTextCenter | kit::kTextVCenter, "abcdefgh", {2, 3, 12, 5}},
                    AlignmentCase{"TooWideRight", kit::kTextRight, "abcdefgh", {2, 1, 12, 3}},
                    AlignmentCase{"ChineseCountsCharactersNotBytes", kit::kTextRight, "正在", {8, 1, 12, 3}}),
    [](const testing::TestParamInfo<AlignmentCase>& c) { return std::string(c.param.name); });

TEST(LabelText, ALabelSkinnedWithoutAStyleIsCentredVerticallyOnTheLeft) {
  Skin skin;
  ASSERT_TRUE(skin.load(
      window("<VerticalLayout><Label height='6' text='a' textcolor='#FF00FF00'/></VerticalLayout>", " bktrans='true'"),
      4, 6))
      << skin.error;
  EXPECT_EQ(skin.render(kPalette), (std::vector<std::string>{"....", "....", "GG..", "GG..", "....", "...."}));
}

TEST(LabelText, IsDrawnInTheLabelsFontAndRedrawnOnlyWhenItChanges) {
  Skin skin;
  ASSERT_TRUE(skin.load(window("<VerticalLayout><Label name='tip' height='3' text='a' font='1' textcolor='#FF00FF00'/>"
                               "<Label name='plain' height='2' textcolor='#FF0000FF'/></VerticalLayout>",
                               " bktrans='true'"),
                        6, 5))
      << skin.error;
  EXPECT_EQ(skin.render(kPalette), (std::vector<std::string>{"GGG...", "GGG...", "GGG...", "......", "......"}));
  ASSERT_EQ(skin.backend.renderedFonts().size(), 1u);
  EXPECT_EQ(skin.backend.renderedFonts()[0].size, 3);
  EXPECT_TRUE(skin.backend.renderedFonts()[0].bold);

  skin.render(kPalette);
  EXPECT_EQ(skin.backend.renderCalls(), 1) << "the same text is drawn from the last rendering";

  skin.label("tip")->SetText("ab");
  skin.label("plain")->SetText("x");  // the default font
  EXPECT_EQ(skin.render(kPalette), (std::vector<std::string>{"GGGGGG", "GGGGGG", "GGGGGG", "BB....", "BB...."}));
  EXPECT_EQ(skin.backend.renderCalls(), 3);
  skin.label("tip")->SetText("");
  EXPECT_EQ(skin.render(kPalette), (std::vector<std::string>{"......", "......", "......", "BB....", "BB...."}));
  EXPECT_EQ(skin.backend.renderCalls(), 3) << "an empty text draws nothing";
}

// ---- images, frames and presenting ------------------------------------------------------------

TEST(PaintManagerImages, EachPictureIsDecodedOnceHoweverManyControlsShowIt) {
  Skin skin;
  ASSERT_TRUE(skin.load(window("<VerticalLayout>"
                               "<Control height='1' bkimage=\"res='901' restype='img'\"/>"
                               "<Control height='1' bkimage=\"res='901' restype='IMG'\"/>"
                               "<Control height='1' bkimage=\"res='904' restype='img'\"/>"
                               "<Control height='1' bkimage=\"res='904' restype='img'\"/>"
                               "</VerticalLayout>",
                               " bktrans='true'"),
                        2, 4))
      << skin.error;
  EXPECT_EQ(skin.render(kPalette), (std::vector<std::string>{"BB", "BB", "..", ".."}));
  EXPECT_EQ(skin.render(kPalette), (std::vector<std::string>{"BB", "BB", "..", ".."}));
  // One decoding of the blue picture and one failed one of the bytes that are none.
  EXPECT_EQ(skin.backend.decodeCalls(), 2);
  EXPECT_NE(skin.manager.GetImage(kit::ImageRef{901, "IMG"}), nullptr);
  EXPECT_EQ(skin.manager.GetImage(kit::ImageRef{904, "IMG"}), nullptr);
  EXPECT_EQ(skin.manager.GetImage(kit::ImageRef{999, "IMG"}), nullptr);
  EXPECT_EQ(skin.backend.decodeCalls(), 2);
}

TEST(PaintManagerFrames, AFrameIsPresentedOnlyWhenSomethingChanged) {
  Skin skin;
  ASSERT_TRUE(skin.load(
      window("<VerticalLayout><Label name='tip' text='a' textcolor='#FF00FF00'/></VerticalLayout>", " bktrans='true'"),
      4, 2))
      << skin.error;
  EXPECT_EQ(skin.manager.OnIdle(), -1) << "nothing animates: no reason to come back by itself";
  EXPECT_EQ(skin.backend.presentCount(), 1);
  EXPECT_EQ(picture(skin.backend.lastPresented(), kPalette), (std::vector<std::string>{"GG..", "GG.."}));
  skin.manager.OnIdle();
  EXPECT_EQ(skin.backend.presentCount(), 1);

  // A change from another thread wakes the window thread's wait and shows at the next turn.
  skin.backend.waitEvents(0);  // takes the wakes of the changes made while the skin was loaded
  std::thread worker([&] { skin.label("tip")->SetText("ab"); });
  EXPECT_TRUE(testing_support::endsWithin([&] { skin.backend.waitEvents(-1); }, [&] { skin.backend.wake(); }));
  worker.join();
  skin.manager.OnIdle();
  EXPECT_EQ(skin.backend.presentCount(), 2);
  EXPECT_EQ(picture(skin.backend.lastPresented(), kPalette), (std::vector<std::string>{"GGGG", "GGGG"}));

  skin.label("tip")->SetText("ab");  // the same text: nothing to show
  skin.manager.OnIdle();
  EXPECT_EQ(skin.backend.presentCount(), 2);
}

TEST(PaintManagerFrames, AnAnimationTakesItsPicturesSizeAndStepsAFrameAtATime) {
  Skin skin;
  ASSERT_TRUE(skin.load(window("<VerticalLayout><GifAnim name='anim' autosize='true' autoplay='true'"
                               " bkimage=\"res='903' restype='img'\"/></VerticalLayout>",
                               " bktrans='true'"),
                        4, 2))
      << skin.error;
  kit::CControlUI* anim = skin.manager.FindControl("anim");
  ASSERT_NE(anim, nullptr);
  EXPECT_EQ(anim->GetFixedWidth(), 3);
  EXPECT_EQ(anim->GetFixedHeight(), 2);
  // The picture's frames last a millisecond: after a longer pause each turn shows the next one,
  // and only the next one however long the pause was.
  const std::vector<std::vector<std::string>> frames = {{"RGB.", "WK.."}, {"BGR.", ".KW."}};
  EXPECT_GE(skin.manager.OnIdle(), 1) << "an animation brings the window thread back by itself";
  size_t shown = skin.manager.AnimationFrame(anim);
  ASSERT_LT(shown, frames.size());
  EXPECT_EQ(picture(skin.backend.lastPresented(), kPalette), frames[shown]);
  for (int turn = 1; turn <= 3; ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(skin.manager.OnIdle(), 1);
    shown = (shown + 1) % frames.size();
    EXPECT_EQ(skin.manager.AnimationFrame(anim), shown) << "turn " << turn;
    EXPECT_EQ(picture(skin.backend.lastPresented(), kPalette), frames[shown]) << "turn " << turn;
  }
  EXPECT_EQ(skin.backend.presentCount(), 4);
}

TEST(PaintManagerFrames, AStillAnimationShowsItsFirstFrameAndNeverComesBack) {
  Skin skin;
  ASSERT_TRUE(skin.load(window("<VerticalLayout><GifAnim name='anim' width='2' height='1' autoplay='false'"
                               " bkimage=\"res='903' restype='img'\"/></VerticalLayout>",
                               " bktrans='true'"),
                        4, 2))
      << skin.error;
  EXPECT_EQ(skin.manager.OnIdle(), -1);
  // Without autosize the skin's size cuts the picture.
  EXPECT_EQ(picture(skin.backend.lastPresented(), kPalette), (std::vector<std::string>{"RG..", "...."}));
}

// ---- a skinned window on the headless backend -------------------------------------------------

class SkinnedWindow : public kit::WindowImplBase {
 public:
  explicit SkinnedWindow(std::string skin) : m_skin(std::move(skin)) {}
  std::string GetSkinFile() override { return m_skin; }
  kit::UILIB_RESOURCETYPE GetResourceType() const override { return kit::UILIB_RESOURCE; }
  void InitWindow() override { initialised = true; }
  void OnFinalMessage(void* hwnd) override {
    WindowImplBase::OnFinalMessage(hwnd);
    finished = true;
    kit::MessageLoop::instance().Quit();
  }
  bool initialised = false;
  bool finished = false;

 private:
  std::string m_skin;
};

// The process's backend is the one the windows take; each test puts its own in place.
class HeadlessWindow : public testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<testing_support::PaintingBackend>();
    backend = owned.get();
    kit::setBackend(std::move(owned));
  }
  void TearDown() override { kit::setBackend(nullptr); }
  testing_support::PaintingBackend* backend = nullptr;
};

TEST_F(HeadlessWindow, LoadsItsSkinFromTheResourcesAndShowsChangesMadeOnOtherThreads) {
  SkinnedWindow window("9");
  ASSERT_NE(window.Create(nullptr, "test", kit::WS_VISIBLE, 0, 0, 0, 8, 4), nullptr);
  EXPECT_TRUE(window.initialised);
  window.ShowWindow(true, true);
  auto* tip = dynamic_cast<kit::CLabelUI*>(window.m_PaintManager.FindControl("tip"));
  ASSERT_NE(tip, nullptr);
  EXPECT_EQ(picture(window.m_PaintManager.Render(), kPalette),
            (std::vector<std::string>{"BBBBBB..", "GGGG....", "GGGG....", "........"}));

  const std::vector<std::string> changed = {"BBBBBB..", "GGGGGG..", "GGGGGG..", "........"};
  bool shown = false;
  std::thread worker([&] {
    tip->SetText("abc");
    shown = backend->waitForPresented([&](const Bitmap& frame) { return picture(frame, kPalette) == changed; });
    window.SendMessage(kit::WM_CLOSE);
  });
  // Ends when the window is gone.
  EXPECT_TRUE(testing_support::endsWithin([] { kit::CPaintManagerUI::MessageLoop(); },
                                          [] { kit::MessageLoop::instance().Quit(); }));
  worker.join();
  EXPECT_TRUE(shown) << "the new text was never presented";
  EXPECT_TRUE(window.finished);
  EXPECT_EQ(window.GetHWND(), nullptr);
  EXPECT_EQ(backend->nativeHandle(), 0u);
}

TEST_F(HeadlessWindow, AWindowWhoseSkinIsMissingStillOpensBlank) {
  SkinnedWindow window("77");
  ASSERT_NE(window.Create(nullptr, "test", 0, 0, 0, 0, 3, 2), nullptr);
  EXPECT_TRUE(window.initialised);
  EXPECT_EQ(window.m_PaintManager.GetRoot(), nullptr);
  EXPECT_EQ(picture(window.m_PaintManager.Render(), kPalette), (std::vector<std::string>{"WWW", "WWW"}));
  window.SendMessage(kit::WM_CLOSE);
  EXPECT_TRUE(window.finished);
  // The quit the closing asked for is used by a loop that has nothing else to do.
  EXPECT_TRUE(testing_support::endsWithin([] { kit::MessageLoop::instance().Run(); },
                                          [] { kit::MessageLoop::instance().Quit(); }));
}

}  // namespace
