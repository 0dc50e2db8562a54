/*
 * Checks the POSIX writer of ini entries by comparing whole files before and after a single call.
 * A table covers where the entry's line goes and which bytes stay; the other tests look at the
 * file itself: its inode, its mode, its neighbours in the folder, and a name that cannot be read
 * as a file.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"
#include "files/fileutil.h"

namespace {

using testing_support::TempDir;

// Our writer changes the one line it must and leaves every other byte alone.
TEST(WriteProfileStringPosix, ChangesOnlyTheEntrysLine) {
  // Sections and keys are matched without regard to case or surrounding blanks, and the first
  // match counts. A new key goes into the first matching section even if a later one already holds
  // it, right after its last entry and before any blank lines or comments that follow. A missing
  // section is added at the end, once an unfinished last line has been closed.
  const struct {
    const char* name;
    const char* before;  // null: no file
    const char* after;
  } table[] = {
      {"new file", nullptr, "[qevdon]\nspreadid=36772985\n"},
      {"empty file", "", "[qevdon]\nspreadid=36772985\n"},
      {"section appended", "; settings\n[game]\nlevel=3\n",
       "; settings\n[game]\nlevel=3\n[qevdon]\nspreadid=36772985\n"},
      {"appended after a last line without end", "[game]\nlevel=3", "[game]\nlevel=3\n[qevdon]\nspreadid=36772985\n"},
      {"value replaced in place", "[qevdon]\nuser=kim\nspreadid=1\nlang=zh\n",
       "[qevdon]\nuser=kim\nspreadid=36772985\nlang=zh\n"},
      {"file's spelling of the key kept", "[QEVDON]\n  SpreadID = 1  \n", "[QEVDON]\nSpreadID=36772985\n"},
      {"first of two entries", "[qevdon]\nspreadid=1\nspreadid=2\n", "[qevdon]\nspreadid=36772985\nspreadid=2\n"},
      {"first of two sections", "[qevdon]\na=1\n[qevdon]\nspreadid=2\n",
       "[qevdon]\na=1\nspreadid=36772985\n[qevdon]\nspreadid=2\n"},
      {"key added after the section's last entry", "[qevdon]\nuser=kim\n\n; next\n[game]\nlevel=3\n",
       "[qevdon]\nuser=kim\nspreadid=36772985\n\n; next\n[game]\nlevel=3\n"},
      {"key added to a section at the end without line end", "[qevdon]\nuser=kim",
       "[qevdon]\nuser=kim\nspreadid=36772985\n"},
      {"key added to an empty section", "[qevdon]\n[game]\n", "[qevdon]\nspreadid=36772985\n[game]\n"},
      {"same key in another section untouched", "[game]\nspreadid=5\n[qevdon]\nx=1\n",
       "[game]\nspreadid=5\n[qevdon]\nx=1\nspreadid=36772985\n"},
      {"windows line ends kept and used", "[game]\r\nlevel=3\r\n",
       "[game]\r\nlevel=3\r\n[qevdon]\r\nspreadid=36772985\r\n"},
      {"byte-order mark before the section", "\xEF\xBB\xBF[qevdon]\nspreadid=1\n",
       "\xEF\xBB\xBF[qevdon]\nspreadid=36772985\n"},
      {"blanks around the section name", "  [ qevdon ]  \nspreadid=1\n", "  [ qevdon ]  \nspreadid=36772985\n"},
      {"other text kept byte for byte", "x = 1 ; odd\n\t\n[qevdon]\n\xE4\xB8\xAD=\xE6\x96\x87\n",
       "x = 1 ; odd\n\t\n[qevdon]\n\xE4\xB8\xAD=\xE6\x96\x87\nspreadid=36772985\n"},
  };
  // The replaced line is written anew without its blanks: "  SpreadID = 1  " becomes
  // "SpreadID=36772985". Added lines take the file's own line ends.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir / "userdata.ini";
    // Null leaves the file missing, while "" makes an empty one; both must give the same result.
    if (row.before) dir.write("userdata.ini", row.before);
    ASSERT_TRUE(platform::writeProfileString("qevdon", "spreadid", "36772985", path));
    EXPECT_EQ(files::readWholeFile(path), row.after);
  }
}

TEST(WriteProfileStringPosix, ReplacesTheFileWholeAndKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.write("userdata.ini", "[qevdon]\nspreadid=1\n");
  // Narrower than the usual default for new files, so a replacement that did not copy the mode
  // would show.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_TRUE(platform::writeProfileString("qevdon", "spreadid", "2", path));
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number.
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one";
  EXPECT_EQ(after.st_mode & 07777, 0600u);

  platform::DirectoryReader reader(dir.path());
  platform::DirectoryEntry entry;
  std::vector<std::string> names;
  while (reader.next(entry)) {
    if (entry.name != "." && entry.name != "..") names.push_back(entry.name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"userdata.ini"}) << "no temporary file left behind";
}

TEST(WriteProfileStringPosix, LeavesAFileItCannotReadAlone) {
  TempDir dir;
  // A directory at the name cannot be read as a file, even by root. Taking it for an empty file
  // and replacing it would lose what is there.
  const std::string path = dir.makeDirectory("userdata.ini");
  EXPECT_FALSE(platform::writeProfileString("qevdon", "spreadid", "1", path));
  EXPECT_EQ(platform::fileKind(path), platform::FileKind::directory);
}

}  // namespace
