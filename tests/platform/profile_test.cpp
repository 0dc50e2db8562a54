/*
 * Checks platform::writeProfileString by what the written file means, not by its layout, which may
 * differ between systems. The tests work in temporary directories, write an entry, read the whole
 * file back and look values up with profileValue, which takes the first section and first key of a
 * name, ignoring ASCII case. Only a refused write is held to exact bytes: the file must stay as it
 * was.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/platform/profile_reader.h"
#include "tests/support/temp_dir.h"
#include "files/fileutil.h"

namespace {

using testing_support::profileValue;
using testing_support::TempDir;

struct Expected {
  const char* section;
  const char* key;
  const char* value;  // null: the key must not be there
};

struct ProfileCase {
  const char* name;
  const char* before;  // null: no file
  std::vector<Expected> after;
};

// What the file means after spreadid=36772985 went into [qevdon]; the same on every system,
// whatever each one's writer does to the layout.
TEST(WriteProfileString, ReplacesOrAddsTheEntryAndKeepsTheRest) {
  // Two cases need care. Without a final line end, a section appended directly would give
  // "level=3[qevdon]", and level would read back as "3[qevdon]". In the last case the reader
  // splits ";spreadid=5" at "=" into key ";spreadid" and value "5", so spreadid must be added
  // beside it.
  const ProfileCase cases[] = {
      {"no file", nullptr, {{"qevdon", "spreadid", "36772985"}}},
      {"empty file", "", {{"qevdon", "spreadid", "36772985"}}},
      {"other section only", "[game]\nspreadid=1\n", {{"qevdon", "spreadid", "36772985"}, {"game", "spreadid", "1"}}},
      {"old value replaced",
       "[qevdon]\nspreadid=111\nuser=kim\n",
       {{"qevdon", "spreadid", "36772985"}, {"qevdon", "user", "kim"}}},
      {"names in another case", "[QEVDON]\nSpreadId=111\n", {{"qevdon", "spreadid", "36772985"}}},
      {"key added to its section",
       "[qevdon]\nuser=kim\n\n[game]\nlevel=3\n",
       {{"qevdon", "spreadid", "36772985"},
        {"qevdon", "user", "kim"},
        {"game", "level", "3"},
        {"game", "spreadid", nullptr}}},
      {"windows line ends",
       "[qevdon]\r\nspreadid=1\r\n[game]\r\nlevel=3\r\n",
       {{"qevdon", "spreadid", "36772985"}, {"game", "level", "3"}}},
      {"no final line end", "[game]\nlevel=3", {{"qevdon", "spreadid", "36772985"}, {"game", "level", "3"}}},
      {"commented key is another key",
       "[qevdon]\n;spreadid=5\n",
       {{"qevdon", "spreadid", "36772985"}, {"qevdon", ";spreadid", "5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no case sees the file an earlier one left.
    TempDir dir;
    const std::string path = dir / "userdata.ini";
    if (c.before) dir.write("userdata.ini", c.before);
    ASSERT_TRUE(platform::writeProfileString("qevdon", "spreadid", "36772985", path));
    const std::string content = files::readWholeFile(path);
    for (const auto& e : c.after) {
      auto value = profileValue(content, e.section, e.key);
      if (e.value) {
        EXPECT_EQ(value.value_or("(missing)"), e.value) << e.section << "/" << e.key << " in\n" << content;
      } else {
        EXPECT_FALSE(value.has_value()) << e.section << "/" << e.key << " in\n" << content;
      }
    }
  }
}

TEST(WriteProfileString, WritingTwiceLeavesOneEntry) {
  TempDir dir;
  const std::string path = dir / "userdata.ini";
  ASSERT_TRUE(platform::writeProfileString("qevdon", "spreadid", "1", path));
  ASSERT_TRUE(platform::writeProfileString("qevdon", "spreadid", "2", path));
  const std::string content = files::readWholeFile(path);
  EXPECT_EQ(profileValue(content, "qevdon", "spreadid").value_or(""), "2");
  // profileValue stops at the first match, so a stale second entry would go unseen; equal first
  // and last positions show the name occurs once.
  EXPECT_EQ(content.find("spreadid"), content.rfind("spreadid")) << content;
}

TEST(WriteProfileString, RefusesWhatWouldBreakTheLines) {
  TempDir dir;
  const std::string before = "[qevdon]\nspreadid=1\n";
  const std::string path = dir.write("userdata.ini", before);
  // Each row has an empty name or text that would read back as something else: key "k=v" with
  // value "w" gives the line "k=v=w", which is key "k" with value "v=w", and key "[t]" would open
  // a section.
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } bad[] = {
      {"", "k", "v"},   {"s", "", "v"},    {"s", "k", "v\n[x]"}, {"s", "k\r\nx", "v"},
      {"s]", "k", "v"}, {"s", "k=v", "w"}, {"s", "[t]", "v"},    {"s\nt", "k", "v"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(platform::writeProfileString(b.section, b.key, b.value, path)) << b.section << "/" << b.key;
  }
  EXPECT_EQ(files::readWholeFile(path), before);
}

TEST(WriteProfileString, FailsWhereNoFileCanBe) {
  TempDir dir;
  EXPECT_FALSE(platform::writeProfileString("qevdon", "spreadid", "1", dir / "missing/userdata.ini"));
  // The failed write must not have created the parent directory either.
  EXPECT_EQ(platform::fileKind(dir / "missing"), platform::FileKind::missing);
}

}  // namespace
