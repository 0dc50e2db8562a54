// Listed names the system can't store as given are refused on the platform that can't store them.
#include "platform/storable_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::isStorableRelativePath;
using platform::NameRules;

TEST(StorablePath, NamesEachSystemCanAndCannotStore) {
  // The limit holds for one name between separators, not for the path: "dir/" + longest + "/file"
  // is 264 bytes and still passes, while one more character in the name fails under both rule
  // sets.
  const std::string longest(255, 'a');
  const std::string tooLong(256, 'a');
  // 100 Chinese characters: 300 bytes of UTF-8, 100 UTF-16 units.
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "资";
  // The device rows show that case and extensions don't matter: "data/Aux.tar.gz" is refused on
  // Windows for the "Aux" before its first dot, and "CON .txt" although a blank precedes the dot.
  // The bytes C2 B9 are a superscript one, which Windows takes as a port digit. "dir./name" shows
  // that directories are checked as well as the last name.
  struct Case {
    std::string path;
    bool posix;
    bool windows;
  } cases[] = {
      {"data/maps/level1.pak", true, true},
      {"data\\maps\\level1.pak", true, true},
      {"资源/界面.png", true, true},
      {"", false, false},
      {longest, true, true},
      {"dir/" + longest + "/file", true, true},
      {tooLong, false, false},
      {"dir/" + tooLong, false, false},
      {chinese, false, true},
      {"a\nb.txt", false, false},
      {"dir/line\rend", false, false},
      {"tab\there", false, false},
      {std::string("nul\x01.txt"), false, false},
      {"del\x7f", false, false},
      {"esc\x1b[2J", false, false},
      {"CON", true, false},
      {"con.txt", true, false},
      {"data/Aux.tar.gz", true, false},
      {"PRN", true, false},
      {"nul", true, false},
      {"COM1", true, false},
      {"com9.log", true, false},
      {"LPT5", true, false},
      {"lpt1.dat", true, false},
      {"COM\xC2\xB9", true, false},
      {"CON .txt", true, false},
      {"COM0", true, true},
      {"COM10", true, true},
      {"CONSOLE.txt", true, true},
      {"icon.png", true, true},
      {"dir/name.", true, false},
      {"dir/name ", true, false},
      {"dir./name", true, false},
      {"a:b", true, false},
      {"what?.txt", true, false},
      {"a|b", true, false},
      {"a\"b", true, false},
      {"a*b", true, false},
      {"a<b>", true, false},
      {".hidden", true, true},
      {"../outside", true, true},  // not this function's question
  };
  // Both rule sets are passed explicitly, so the whole table is checked on every host.
  for (const Case& c : cases) {
    EXPECT_EQ(isStorableRelativePath(c.path, NameRules::posix), c.posix) << c.path;
    EXPECT_EQ(isStorableRelativePath(c.path, NameRules::windows), c.windows) << c.path;
  }
}

TEST(StorablePath, TheHostRulesAreThoseOfTheSystemWeRunOn) {
  // "CON.txt" passes under posix and fails under windows, so the answer tells which rules the call
  // without a rule set used.
  EXPECT_EQ(isStorableRelativePath("CON.txt"), platform::hostNameRules() == NameRules::posix);
  EXPECT_FALSE(isStorableRelativePath("a\nbox: forged"));
}

}  // namespace
