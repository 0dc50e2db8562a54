// Skins as the dialog builder reads them: the window's attributes and fonts, the control tree, the
// colours and image references of the attributes, and where the layout puts every control.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/paint_manager.h"
#include "kit/resources.h"
#include "tests/kit/painting_backend.h"

namespace {

using kit::Rect;
using testing_support::Skin;

// Rectangles compared as text, so that a failure shows both.
std::string text(const Rect& r) {
  // Edges are printed as left, top, right, bottom, so a 3 by 2 control at 5,7 reads {5,7,8,9}: the
  // last two numbers are positions, not a size.
  return "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + "}";
}

// Wraps control markup in a complete window with one default font, so that a test only spells out
// what it is about. The attributes are pasted directly behind the tag name and therefore have to
// start with a space.
std::string window(const std::string& inner, const std::string& attributes = "") {
  return "<Window" + attributes + "><Font name=\"Test Sans\" size=\"2\" default=\"true\"/>" + inner + "</Window>";
}

// ---- the builder ------------------------------------------------------------------------------

TEST(DialogBuilder, ReadsTheWindowsAttributesAndItsFontsInOrder) {
  Skin skin;
  // An XML declaration is only legal as the very first characters of a text, which is why the raw
  // literal starts with it and not with a line break.
  ASSERT_TRUE(skin.load(R"(<?xml version="1.0" encoding="UTF-8"?>
    <Window bktrans="true" size="400,300">
      <Font name="微软雅黑" size="14" />
      <Font name="Plain" size="15" default="true" />
      <Font name="Heavy" size="24" bold="true" />
      <Control name="only" />
    </Window>)",
                        10, 10))
      << skin.error;
  EXPECT_TRUE(skin.manager.IsTransparent());
  // The frame was loaded as 10 by 10, so 400 and 300 can only come from the size attribute.
  EXPECT_EQ(skin.manager.GetInitWidth(), 400);
  EXPECT_EQ(skin.manager.GetInitHeight(), 300);
  ASSERT_EQ(skin.manager.GetFontCount(), 3u);
  // The default flag sits on the second font, not the first. A lookup that simply fell back to
  // index 0 would return the first face for -1 and 7 and fail here.
  struct Expected {
    int index;
    const char* face;
    int size;
    bool bold;
  };
  // -1 and indexes beyond the list are the default font.
  for (const Expected& e :
       {Expected{0, "微软雅黑", 14, false}, Expected{1, "Plain", 15, false}, Expected{2, "Heavy", 24, true},
        Expected{-1, "Plain", 15, false}, Expected{7, "Plain", 15, false}}) {
    const kit::FontSpec& font = skin.manager.GetFont(e.index);
    EXPECT_EQ(font.face, e.face) << e.index;
    EXPECT_EQ(font.size, e.size) << e.index;
    EXPECT_EQ(font.bold, e.bold) << e.index;
  }
  ASSERT_NE(skin.find("only"), nullptr);
  // A control directly under the window becomes the root; no layout has to enclose it.
  EXPECT_EQ(skin.find("only"), skin.manager.GetRoot());
}

// Covers the fallbacks: with no font marked as default, index -1 gives the first one, and a
// missing size reads as 0 by 0. The nameless control is there because a window without any control
// is refused.
TEST(DialogBuilder, WithoutADefaultFontTheFirstServesAndAWindowWithoutAttributesIsOpaque) {
  Skin skin;
  ASSERT_TRUE(
      skin.load(R"(<Window><Font name="First" size="9"/><Font name="Second" size="11"/><Control/></Window>)", 10, 10))
      << skin.error;
  EXPECT_FALSE(skin.manager.IsTransparent());
  EXPECT_EQ(skin.manager.GetInitWidth(), 0);
  EXPECT_EQ(skin.manager.GetInitHeight(), 0);
  EXPECT_EQ(skin.manager.GetFont(-1).face, "First");
}

// Walks the built tree in both directions: from the root down by index and from each child back to
// its parent. Kinds are told apart by dynamic_cast, which gives null for an object of another
// class.
TEST(DialogBuilder, BuildsTheTreeOfControlsWithTheirKinds) {
  Skin skin;
  ASSERT_TRUE(skin.load(window(R"(
    <VerticalLayout name="root">
      <Control name="plain" />
      <Label name="label" text="正在下载" />
      <GifAnim name="anim" autoplay="false" />
      <VerticalLayout name="inner">
        <Label name="deep" text="深" />
      </VerticalLayout>
    </VerticalLayout>)"),
                        10, 10))
      << skin.error;
  kit::CControlUI* root = skin.manager.GetRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetName(), "root");
  // Asserted rather than expected, because the loop below indexes the children up to 3 and
  // dereferences what it gets.
  ASSERT_EQ(root->GetCount(), 4u);
  const std::vector<std::string> order = {"plain", "label", "anim", "inner"};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(root->GetItemAt(i)->GetName(), order[i]);
    EXPECT_EQ(root->GetItemAt(i)->GetParent(), root);
    // The manager has to reach each child, not just the root; the label two levels down is checked
    // for the same at the end.
    EXPECT_EQ(root->GetItemAt(i)->GetManager(), &skin.manager);
  }
  auto* label = dynamic_cast<kit::CLabelUI*>(skin.find("label"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->GetText(), "正在下载");
  auto* anim = dynamic_cast<kit::CGifAnimUI*>(skin.find("anim"));
  ASSERT_NE(anim, nullptr);
  EXPECT_FALSE(anim->IsAutoPlay());
  // The counterpart of the cast above: a plain control must not turn out to be an animation.
  EXPECT_TRUE(dynamic_cast<kit::CGifAnimUI*>(skin.find("plain")) == nullptr);
  auto* deep = dynamic_cast<kit::CLabelUI*>(skin.find("deep"));
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->GetParent(), skin.find("inner"));
  EXPECT_EQ(deep->GetManager(), &skin.manager);
}

// An unknown element is dropped together with its whole subtree, so the known label inside the
// button disappears too. Of several controls directly under the window the first becomes the root
// and the later one is ignored.
TEST(DialogBuilder, LeavesOutWhatItDoesNotKnowAndKeepsTheRest) {
  Skin skin;
  ASSERT_TRUE(skin.load(window(R"(
    <VerticalLayout>
      <Button name="unknown"><Label name="insideUnknown" /></Button>
      <Control name="kept" colour="plum" height="3" />
      <Label name="alsoKept" sparkle="yes" text="留" />
    </VerticalLayout>
    <Control name="secondRoot" />)"),
                        10, 10))
      << skin.error;
  EXPECT_EQ(skin.manager.GetRoot()->GetCount(), 2u);
  EXPECT_EQ(skin.find("unknown"), nullptr);
  EXPECT_EQ(skin.find("insideUnknown"), nullptr);
  EXPECT_EQ(skin.find("secondRoot"), nullptr);
  // An attribute it does not know spoils none of the others.
  ASSERT_NE(skin.find("kept"), nullptr);
  // The height stands behind the unknown attribute, so reading has to go on after it.
  EXPECT_EQ(skin.find("kept")->GetFixedHeight(), 3);
  auto* label = dynamic_cast<kit::CLabelUI*>(skin.find("alsoKept"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->GetText(), "留");
}

// Covers three ways of failing, each with its own reason: broken XML, a wrong root element, and a
// window in which no control is left. Unknown elements do not count as controls, so a window
// holding just a button and a slider fails like an empty one.
TEST(DialogBuilder, RefusesTextsThatAreNoSkin) {
  struct Case {
    const char* xml;
    const char* reason;
  };
  const Case cases[] = {
      {"", "not well-formed"},
      {"<Window><Control/>", "not well-formed"},
      {"<Window><Control></Window>", "not well-formed"},
      {"<Skin><Control/></Skin>", "root element is not Window"},
      {"<Window/>", "no control"},
      {"<Window><Font name=\"A\" size=\"3\"/></Window>", "no control"},
      {"<Window><Button/><Slider/></Window>", "no control"},
  };
  for (const Case& c : cases) {
    // A new skin for each case, so that the null root checked below cannot be confused with the
    // state of an earlier load.
    Skin skin;
    EXPECT_FALSE(skin.load(c.xml, 10, 10)) << c.xml;
    // The reason is searched for as a part of the message, which leaves the message free to say
    // more.
    EXPECT_NE(skin.error.find(c.reason), std::string::npos) << c.xml << ": " << skin.error;
    EXPECT_EQ(skin.manager.GetRoot(), nullptr);
  }
}

// ---- colours and image references -------------------------------------------------------------

TEST(SkinAttributes, ColoursAreRgbWithTheAlphaByteIgnored) {
  struct Case {
    const char* text;
    bool valid;
    std::uint32_t rgb;
  };
  // Six or eight hex digits behind a # are accepted, in either case. With eight, the first two are
  // the alpha and are dropped: #FF00FF00 gives 0x00FF00. Five, seven or ten digits are refused,
  // and so are blanks on either side. "#+12345" has the right length, but a sign is no digit,
  // although the usual number conversions would accept it.
  const Case cases[] = {
      {"#FF00FF00", true, 0x00FF00},
      {"#00FFFFFF", true, 0xFFFFFF},
      {"#123456", true, 0x123456},
      {"#a7A6aA", true, 0xA7A6AA},
      {"", false, 0},
      {"#", false, 0},
      {"00FF00", false, 0},
      {"#12345", false, 0},
      {"#1234567", false, 0},
      {"#GG0000", false, 0},
      {"#+12345", false, 0},
      {" #123456", false, 0},
      {"#123456 ", false, 0},
      {"#FF00FF00FF", false, 0},
  };
  for (const Case& c : cases) {
    // A marker that no valid colour can equal, since its top byte is set and results have that
    // byte clear. It shows that a refused text leaves the caller's value alone.
    std::uint32_t rgb = 0xDEADBEEF;
    EXPECT_EQ(kit::parseColor(c.text, rgb), c.valid) << '"' << c.text << '"';
    EXPECT_EQ(rgb, c.valid ? c.rgb : 0xDEADBEEF) << '"' << c.text << '"';
  }
}

TEST(SkinAttributes, ImageReferencesNameAResourceAndItsTypeInUpperCase) {
  struct Case {
    const char* text;
    bool valid;
    int resource;
    const char* type;
  };
  // Keys count as whole words: in "myres='5' res='6'" a plain search for res= would stop inside
  // myres and return 5 instead of 6. The order of the keys is free and the type may be missing,
  // but the number must be there, be positive and have its closing quote.
  const Case cases[] = {
      {"res='120' restype='png'", true, 120, "PNG"},
      {"restype='gif' res='118'", true, 118, "GIF"},
      {"res='7'", true, 7, ""},
      {"myres='5' res='6' restype='Png'", true, 6, "PNG"},
      {"res='9' xrestype='png'", true, 9, ""},
      {"", false, 0, ""},
      {"file='logo.png'", false, 0, ""},
      {"res='0' restype='png'", false, 0, ""},
      {"res='-4' restype='png'", false, 0, ""},
      {"res='logo' restype='png'", false, 0, ""},
      {"res='12", false, 0, ""},
      {"myres='5'", false, 0, ""},
  };
  for (const Case& c : cases) {
    kit::ImageRef ref;
    EXPECT_EQ(kit::parseImageRef(c.text, ref), c.valid) << c.text;
    // Refused texts are checked here as well: the number stays 0 and the type empty, even for
    // "res='0' restype='png'", where the type on its own would be readable.
    EXPECT_EQ(ref.resource, c.resource) << c.text;
    EXPECT_EQ(ref.type, c.type) << c.text;
  }
}

TEST(SkinAttributes, AControlKeepsItsValuesWhenTheSkinGivesBadOnes) {
  Skin skin;
  ASSERT_TRUE(skin.load(window(R"(
    <VerticalLayout>
      <Label name="good" textcolor="#FF112233" disabledtextcolor="#FFA7A6AA" bkimage="res='901' restype='img'" />
      <Label name="bad" textcolor="white" disabledtextcolor="#12" bkimage="logo.png" />
    </VerticalLayout>)"),
                        10, 10))
      << skin.error;
  auto* good = dynamic_cast<kit::CLabelUI*>(skin.find("good"));
  auto* bad = dynamic_cast<kit::CLabelUI*>(skin.find("bad"));
  // Both casts are asserted before use; null would mean that the control is missing or is not a
  // label.
  ASSERT_TRUE(good && bad);
  EXPECT_EQ(good->GetTextColor(), 0x112233u);
  EXPECT_EQ(good->GetDisabledTextColor(), 0xA7A6AAu);
  EXPECT_EQ(good->GetBkImage().resource, 901);
  EXPECT_EQ(good->GetBkImage().type, "IMG");
  // Colour names are not understood and "#12" is too short, so both colours stay at 0, the value
  // they have without the attribute.
  EXPECT_EQ(bad->GetTextColor(), 0u);
  EXPECT_EQ(bad->GetDisabledTextColor(), 0u);
  EXPECT_TRUE(bad->GetBkImage().empty());
}

// ---- layout -----------------------------------------------------------------------------------

struct LayoutCase {
  // Also becomes the last part of the test's name, so it has to be unique and made of letters,
  // digits or underscores.
  const char* name;
  // The root control's markup alone; the test puts the window and its font around it.
  const char* skin;
  // Holds the controls to check by name. One that is left out of the map is not looked at.
  std::map<std::string, Rect> expected;
};
// GoogleTest finds this overload through the parameter's namespace and uses it to print the case
// by name instead of dumping the bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class SkinLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(SkinLayout, PutsEveryControlWhereTheSkinSays) {
  const LayoutCase& c = GetParam();
  Skin skin;
  ASSERT_TRUE(skin.load(window(c.skin), 40, 30)) << skin.error;
  // Positions are read after a frame has been rendered, since that is when the layout is brought
  // up to date.
  const kit::Bitmap frame = skin.manager.Render();
  EXPECT_EQ(frame.width, 40);
  EXPECT_EQ(frame.height, 30);
  for (const auto& e : c.expected) EXPECT_EQ(text(skin.pos(e.first)), text(e.second)) << e.first;
}

// The expected numbers follow from the 40 by 30 window. In the flow, heights 4 and 6 put the third
// control at 10, and it runs down to 30. A float at 5,7 with size 3 by 2 ends at 8,9; the zeros in
// its pos do not matter because it has a size. Positions count from the enclosing layout: the
// inner one starts at y 5, so a float at 4,3 lands at 4,8. The last case is larger than the
// window, which shows that rectangles are not cut to it.
INSTANTIATE_TEST_SUITE_P(
    Skins, SkinLayout,
    testing::Values(
        LayoutCase{"ARootWithoutASizeFillsTheWindow", "<VerticalLayout name='root'/>", {{"root", {0, 0, 40, 30}}}},
        LayoutCase{"ARootWithASizeKeepsIt",
                   "<VerticalLayout name='root' width='12' height='9'><Control name='fill'/></VerticalLayout>",
                   {{"root", {0, 0, 12, 9}}, {"fill", {0, 0, 12, 9}}}},
        LayoutCase{"TheFlowStacksControlsAndTheLastWithoutAHeightTakesTheRest",
                   "<VerticalLayout><Control name='a' height='4'/><Control name='b' height='6' width='10'/>"
                   "<Control name='c'/></VerticalLayout>",
                   {{"a", {0, 0, 40, 4}}, {"b", {0, 4, 10, 10}}, {"c", {0, 10, 40, 30}}}},
        LayoutCase{"FloatingControlsSitAtTheirPosAndTakeNoRoomInTheFlow",
                   "<VerticalLayout><Control name='a' height='4'/>"
                   "<Control name='f' float='true' pos='5,7,0,0' width='3' height='2'/>"
                   "<Control name='b' height='6'/></VerticalLayout>",
                   {{"a", {0, 0, 40, 4}}, {"f", {5, 7, 8, 9}}, {"b", {0, 4, 40, 10}}}},
        LayoutCase{"AFloatWithoutASizeReachesTheRightAndBottomOfItsPos",
                   "<VerticalLayout><Control name='f' float='true' pos='2,3,12,8'/>"
                   "<Control name='sized' float='true' pos='2,3,12,8' width='4' height='1'/>"
                   "<Control name='cornerOnly' float='true' pos='6,6'/></VerticalLayout>",
                   {{"f", {2, 3, 12, 8}}, {"sized", {2, 3, 6, 4}}, {"cornerOnly", {6, 6, 6, 6}}}},
        LayoutCase{"NestedLayoutsPlaceTheirChildrenInsideThemselves",
                   "<VerticalLayout><Control name='top' height='5'/>"
                   "<VerticalLayout name='inner' height='20' width='30'>"
                   "<Control name='innerTop' height='2'/>"
                   "<Control name='innerFloat' float='true' pos='4,3,0,0' width='5' height='5'/>"
                   "<Control name='innerRest'/></VerticalLayout>"
                   "<Control name='below'/></VerticalLayout>",
                   {{"inner", {0, 5, 30, 25}},
                    {"innerTop", {0, 5, 30, 7}},
                    {"innerFloat", {4, 8, 9, 13}},
                    {"innerRest", {0, 7, 30, 25}},
                    {"below", {0, 25, 40, 30}}}},
        LayoutCase{"TheUpdateWindowsFloatsKeepTheirSizesInsideTheirLayout",
                   "<VerticalLayout width='400' height='400'>"
                   "<Control name='logo' float='true' pos='12,7,0,0' width='377' height='276'/>"
                   "<Label name='tip' float='true' pos='58,306,0,0' width='290' height='30'/></VerticalLayout>",
                   {{"logo", {12, 7, 389, 283}}, {"tip", {58, 306, 348, 336}}}}),
    [](const testing::TestParamInfo<LayoutCase>& c) { return std::string(c.param.name); });

// Renders twice with a change in between: the first frame fixes the starting point, the second has
// to show the new height and the sibling moved by it.
TEST(SkinRelayout, ASizeChangedAtRunTimeMovesTheFlowAtTheNextFrame) {
  Skin skin;
  ASSERT_TRUE(skin.load(
      window("<VerticalLayout><Control name='a' height='4'/><Control name='b' height='3'/></VerticalLayout>"), 20, 20))
      << skin.error;
  skin.manager.Render();
  EXPECT_EQ(text(skin.pos("b")), text(Rect{0, 4, 20, 7}));
  skin.find("a")->SetFixedHeight(9);
  // The taller control pushes its sibling down, so the layout that holds both has to be computed
  // again, not just the control itself. Afterwards b starts at 9 and keeps its height of 3, ending
  // at 12.
  skin.find("a")->NeedParentUpdate();
  skin.manager.Render();
  EXPECT_EQ(text(skin.pos("a")), text(Rect{0, 0, 20, 9}));
  EXPECT_EQ(text(skin.pos("b")), text(Rect{0, 9, 20, 12}));
}

// ---- resources --------------------------------------------------------------------------------

TEST(KitResources, TheExecutablesResourcesAreFoundByTypeInAnyCaseAndNumber) {
  std::string skin;
  ASSERT_TRUE(kit::LoadResourceBytes("XML", 9, skin));
  EXPECT_NE(skin.find("<Window"), std::string::npos);
  for (const char* type : {"IMG", "img", "Img"}) {
    std::string bytes;
    EXPECT_TRUE(kit::LoadResourceBytes(type, 902, bytes)) << type;
    // Finding the text backwards from position 0 can only match at the very start, so this asks
    // whether the bytes begin with it.
    EXPECT_EQ(bytes.rfind("kit-test-picture 2 2", 0), 0u) << type;
  }
  // Filled beforehand to show that a failed lookup does not clear or overwrite the caller's
  // string.
  std::string missing = "untouched";
  EXPECT_FALSE(kit::LoadResourceBytes("IMG", 9, missing));    // a number of another type
  EXPECT_FALSE(kit::LoadResourceBytes("PNG", 901, missing));  // a type of another number
  EXPECT_FALSE(kit::LoadResourceBytes("IMG", 999, missing));
  EXPECT_EQ(missing, "untouched");
}

TEST(KitResources, AnEmbeddedTableIsSearchedByNumberAndTypeInAnyCase) {
  // The arrays have no terminating zero, so the lookup has to go by the size given in the table.
  static const unsigned char first[] = {'o', 'n', 'e'};
  // The zero in the middle would cut the data to "two" if it were copied as a C string.
  static const unsigned char second[] = {'t', 'w', 'o', '\0', '!'};
  static const unsigned char third[] = {'3'};
  // Number 5 occurs under two types, so neither the number nor the type is enough by itself. The
  // types are written in mixed case here and asked for in capitals below.
  const kit::EmbeddedResource table[] = {
      {"png", 5, first, sizeof first}, {"GIF", 5, second, sizeof second}, {"Png", 6, third, sizeof third}};
  struct Case {
    const char* type;
    int id;
    bool found;
    std::string bytes;
  };
  // The expected bytes with the zero inside need an explicit length; built from the literal alone
  // the string would end after three characters.
  const Case cases[] = {{"PNG", 5, true, "one"}, {"GIF", 5, true, std::string("two\0!", 5)},
                        {"PNG", 6, true, "3"},   {"GIF", 6, false, ""},
                        {"XML", 5, false, ""},   {"PNG", 7, false, ""}};
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(kit::findEmbeddedResource(table, 3, c.type, c.id, out), c.found) << c.type << " " << c.id;
    EXPECT_EQ(out, c.bytes) << c.type << " " << c.id;
  }
  std::string out;
  // An empty table may be given as null with a count of 0; the search simply finds nothing.
  EXPECT_FALSE(kit::findEmbeddedResource(nullptr, 0, "PNG", 5, out));
}

}  // namespace
