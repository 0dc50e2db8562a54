/*
 * Checks the path and file helpers in files:: on real temporary directories, mostly through tables
 * of input and expected result. The walks over a tree get the most attention: which names they
 * skip, how results are grouped, and where they stop at links and missing paths. The counting
 * function is held to the same answers as the listing one. Apart from the grouping test, listings
 * of several files are sorted before they are compared, as the order of entries in a directory is
 * up to the system.
 */
#include "files/fileutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/fs.h"
#include "tests/support/built_programs.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;
const std::string kSep(1, platform::kPathSeparator);

// A letter and a colon are not enough: the path must go on after them, so "C:" is refused and
// "C:x" accepted. A digit before the colon doesn't count, nor does a network path.
TEST(HasDriveLetter, LooksOnlyAtTheFirstTwoCharactersOfLongerPaths) {
  struct Case {
    const char* path;
    bool expected;
  } cases[] = {
      {"C:", false},     {"C:x", true},    {"c:\\", true},
      {"Z:/game", true}, {"1:\\x", false}, {"", false},
      {"ab", false},     {":\\x", false},  {"\\\\server\\share", false},
      {"/usr", false},
  };
  for (const Case& c : cases) EXPECT_EQ(files::hasDriveLetter(c.path), c.expected) << c.path;
}

TEST(ReplaceAll, ReplacesEveryOccurrenceInPlaceAndReturnsACopy) {
  struct Case {
    // Traced for the last row: "xaaabbb" loses its middle "ab" and becomes "xaabb", then "xab",
    // then "x". A single pass from left to right would stop at "xaabb".
    std::string text, pattern, replacement, expected;
  } cases[] = {
      {"a b c", " ", "%20", "a%20b%20c"},
      {"abc", " ", "%20", "abc"},
      {"data\\maps\\x.pak", "\\", "/", "data/maps/x.pak"},
      {"data/maps/x.pak", "/", "\\", "data\\maps\\x.pak"},
      {"", "/", "\\", ""},
      // Every search starts again at the beginning, so a replacement can join the text before it.
      {"aab", "ab", "b", "b"},
      {"xaaabbb", "ab", "", "x"},
  };
  for (Case c : cases) {
    std::string text = c.text;
    EXPECT_EQ(files::replaceAll(text, c.pattern, c.replacement), c.expected) << c.text;
    EXPECT_EQ(text, c.expected) << "the caller's text changes too";
  }
}

// An empty pattern is found at every position, so a search that starts over after each replacement
// would never end; it has to be turned away beforehand.
TEST(ReplaceAll, EmptyPatternLeavesTheTextAlone) {
  std::string text = "abc";
  EXPECT_EQ(files::replaceAll(text, "", "x"), "abc");
}

TEST(IsFile, TellsFilesFromDirectoriesAndMissingPaths) {
  TempDir dir;
  std::string file = dir.write("game.exe", "MZ");
  std::string named = dir.write("资源/地图 1.pak", "x");
  std::string sub = dir.makeDirectory("data");
  EXPECT_TRUE(files::isFile(file));
  EXPECT_TRUE(files::isFile(named));
  EXPECT_FALSE(files::isFile(sub));
  EXPECT_FALSE(files::isFile(sub + kSep));
  EXPECT_FALSE(files::isFile(dir / "missing.txt"));
  EXPECT_FALSE(files::isFile(""));
}

TEST(IsFile, ResolvesARelativeNameAgainstTheExecutablesDirectory) {
  const std::string name = "brannock-isfile-probe.txt";
  // A full path next to the test program, while isFile gets the bare name. The second check, after
  // the removal, shows that the name wasn't found in some other place.
  const std::string beside = testing_support::builtProgram(name);
  ASSERT_TRUE(platform::writeWholeFile(beside, "x"));
  EXPECT_TRUE(files::isFile(name));
  std::filesystem::remove(std::filesystem::u8path(beside));
  EXPECT_FALSE(files::isFile(name));
}

TEST(ExeDirectory, IsTheExecutablesPathWithoutItsLastName) {
  std::string dir = files::exeDirectory();
  std::string exe = platform::executablePath();
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir.back(), platform::kPathSeparator);
  EXPECT_EQ(exe.substr(0, dir.size() + 1), dir + kSep);
  // Nothing but the program's own name follows the directory. Callers have to add the separator
  // themselves, unlike with installDirectory().
  EXPECT_EQ(exe.find(platform::kPathSeparator, dir.size() + 1), std::string::npos);
  EXPECT_TRUE(files::isFile(exe));
}

TEST(InstallDirectory, IsTheProgramFilesFolderThenQevdonWithAFinalSeparator) {
  std::string dir = files::installDirectory();
  std::string suffix = kSep + "QEVDON" + kSep;
  ASSERT_GT(dir.size(), suffix.size());
  EXPECT_EQ(dir.substr(dir.size() - suffix.size()), suffix);
  EXPECT_EQ(dir, platform::programFilesFolder() + suffix);
}

TEST(ReadWholeFile, ReturnsTheBytesAsTheyAre) {
  TempDir dir;
  struct Case {
    const char* name;
    // The row with a zero byte needs the explicit length 5, or the literal would already end at
    // "ab". Reading stops at that byte; line ends and a byte order mark are kept.
    std::string content, expected;
  } cases[] = {
      {"VERSION", "3.6.0.0\r\n", "3.6.0.0\r\n"},   {"empty", "", ""},
      {"bom", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"}, {"zero", std::string("ab\0cd", 5), "ab"},
      {"版本.txt", "3.6.0.1", "3.6.0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(files::readWholeFile(dir.write(c.name, c.content)), c.expected) << c.name;
  EXPECT_EQ(files::readWholeFile(dir / "missing"), "");
  EXPECT_EQ(files::readWholeFile(dir.path()), "") << "a directory reads as nothing";
}

TEST(ListAllFiles, WalksDepthFirstAndSkipsDotNames) {
  TempDir dir;
  dir.write("a.txt", "a");
  dir.write(".hidden", "h");
  dir.write("sub/b.txt", "b");
  dir.write(".git/c.txt", "c");
  dir.write("sub/.cache/d.txt", "d");
  dir.write("数据/地图.pak", "e");

  // A dot name hides a file and, for a folder, everything under it, also further down as in
  // sub/.cache.
  std::vector<std::string> files = files::listAllFiles(dir.path());
  std::vector<std::string> expected = {dir / "a.txt", dir / "sub/b.txt", dir / "数据/地图.pak"};
  std::sort(files.begin(), files.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  EXPECT_EQ(files::countAllFiles(dir.path()), expected.size());
}

TEST(ListAllFiles, KeepsASubdirectorysFilesTogether) {
  TempDir dir;
  for (const char* name : {"a1", "a2", "a3"}) dir.write(std::string("sub/") + name, "x");
  for (const char* name : {"b", "c", "d", "e"}) dir.write(name, "x");

  std::vector<std::string> files = files::listAllFiles(dir.path());
  ASSERT_EQ(files.size(), 7u);
  auto first = std::find_if(files.begin(), files.end(),
                            [&](const std::string& f) { return f.find("sub") != std::string::npos; });
  ASSERT_LE(first + 3, files.end());
  // The system may return `sub` anywhere among its siblings, so the test finds its first file and
  // then wants the other two right behind it.
  for (auto it = first; it != first + 3; ++it) EXPECT_NE(it->find("sub"), std::string::npos) << *it;
}

TEST(ListAllFiles, KeepsTheGivenTrailingSeparator) {
  TempDir dir;
  dir.write("a.txt", "a");
  EXPECT_EQ(files::listAllFiles(dir.root()), std::vector<std::string>{dir.root() + kSep + "a.txt"});
}

TEST(ListAllFiles, AMissingDirectoryGivesNothing) {
  TempDir dir;
  std::vector<std::string> files{"kept"};
  // listFiles adds to the caller's vector and returns how many it added, so earlier entries have
  // to survive.
  EXPECT_EQ(files::listFiles(dir / "missing", files), 0);
  EXPECT_EQ(files, std::vector<std::string>{"kept"});
  EXPECT_TRUE(files::listAllFiles(dir / "missing").empty());
  EXPECT_TRUE(files::listAllFiles(dir.write("file", "x")).empty());
  EXPECT_EQ(files::countAllFiles(dir / "missing"), 0u);
  // Relies on "file" written two lines up: a plain file is no directory and counts as empty.
  EXPECT_EQ(files::countAllFiles(dir / "file"), 0u);
}

// Players link a data folder to another disk; a link may also lead back up the tree. The walk
// goes through none of them: what lies behind a linked folder is not counted, and links that
// form a circle can't keep it going.
TEST(ListAllFiles, NeverGoesThroughALinkedFolder) {
  namespace fs = std::filesystem;
  TempDir dir, elsewhere;
  dir.write("a.txt", "a");
  dir.write("sub/b.txt", "b");
  elsewhere.write("c.txt", "c");
  struct Link {
    const char* name;
    std::string target;
    // Windows has separate kinds of link for files and folders, so the right call must be chosen
    // when the link is made.
    bool toFolder;
  } links[] = {
      {"other", elsewhere.path(), true},   // a folder elsewhere
      {"round", dir.path(), true},         // back to the top
      {"sub/up", dir / "sub", true},       // back to itself
      {"sub/top", dir.path(), true},       // and up again: two ways round
      {"file.lnk", dir / "a.txt", false},  // a file: listed as one
  };
  for (const Link& link : links) {
    std::error_code made;
    if (link.toFolder) {
      fs::create_directory_symlink(fs::u8path(link.target), fs::u8path(dir / link.name), made);
    } else {
      fs::create_symlink(fs::u8path(link.target), fs::u8path(dir / link.name), made);
    }
    // Creating links can need a special right, on Windows for example; the test is then skipped
    // and not failed.
    if (made) GTEST_SKIP() << "this system makes no links here: " << made.message();
  }
  std::vector<std::string> files = files::listAllFiles(dir.path());
  std::vector<std::string> expected = {dir / "a.txt", dir / "sub/b.txt", dir / "file.lnk"};
  std::sort(files.begin(), files.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  EXPECT_EQ(files::countAllFiles(dir.path()), expected.size());
  // Removes the links themselves, not what they point to, so that the circles are gone before the
  // directories are cleaned up.
  for (const Link& link : links) fs::remove(fs::u8path(dir / link.name));
}

}  // namespace
