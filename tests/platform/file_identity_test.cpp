/*
 * Takes a file's identity (size, times, volume and id) before and after one step on a file in a
 * temporary directory, then compares the two, whole or field by field. Looking and reading must
 * leave the identity equal, while an edit in place must show in the change time and a replacement
 * in the id, even with size and modification time matched. The last test covers reading a file
 * that must be this user's own, within a size limit.
 */
#include "platform/file_identity.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::FileIdentity;
using platform::FileTime;
using testing_support::eventually;
using testing_support::TempDir;

// The nanosecond difference may be negative and then takes back part of the whole seconds: from 10
// s 900,000,000 ns to 12 s 100,000,000 ns it is 2000 - 800 = 1200.
std::int64_t millisecondsSince(const FileTime& then) {
  const FileTime now = platform::currentTime();
  return (now.seconds - then.seconds) * 1000 +
         (static_cast<std::int64_t>(now.nanoseconds) - then.nanoseconds) / 1000000;
}

// A change in the same tick of the file system's clock may keep the change time: each step of
// these tests comes a little later than the one before.
void letTheClockMove(const FileIdentity& after) {
  // A fatal assertion needs a function that returns void, and a failure ends this helper alone,
  // not the test that called it.
  ASSERT_TRUE(eventually([&] { return millisecondsSince(after.changed) >= 50; }));
}

// On failure the test is marked failed but goes on with a default identity, since a function that
// returns a value can't use ASSERT.
FileIdentity identityOf(const std::string& path) {
  FileIdentity identity;
  EXPECT_TRUE(platform::fileIdentity(path, identity)) << path;
  return identity;
}

TEST(FileIdentity, AFileLooksTheSameUntilItChanges) {
  TempDir dir;
  const std::string path = dir.write("a.pak", "thirteen char");
  const FileIdentity first = identityOf(path);
  EXPECT_TRUE(first.regularFile);
  EXPECT_EQ(first.size, 13);
  EXPECT_NE(first.changed, FileTime{}) << "the test's file system keeps change times";
  EXPECT_TRUE(first.idLow != 0 || first.idHigh != 0);
  EXPECT_EQ(identityOf(path), first) << "looking changes nothing";
  // Reading neither.
  EXPECT_EQ(testing_support::fileBytes(path), "thirteen char");
  EXPECT_EQ(identityOf(path), first);
}

TEST(FileIdentity, EveryEditMovesTheChangeTimeEvenWithTheModificationTimePutBack) {
  TempDir dir;
  const std::string path = dir.write("a.pak", "thirteen char");
  const FileIdentity before = identityOf(path);
  letTheClockMove(before);

  {  // in place: writeWholeFile would put a new file under the name
    platform::OutputFile out(path, platform::OutputFile::Create::replace);
    // The new text has 13 bytes like the old one, so the size can't give the edit away. The file
    // is closed before its time is put back, or a late write could move that time again.
    ASSERT_TRUE(out.isOpen() && out.write("thirteen CHAR", 13) && out.close());
  }
  ASSERT_TRUE(platform::setModifiedTime(path, before.modified));
  const FileIdentity after = identityOf(path);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.modified, before.modified) << "put back to the nanosecond the system keeps";
  EXPECT_EQ(after.idLow, before.idLow) << "written in place";
  EXPECT_EQ(after.idHigh, before.idHigh);
  EXPECT_EQ(after.volume, before.volume);
  EXPECT_NE(after.changed, before.changed);
}

TEST(FileIdentity, AnotherFileInTheSamePlaceHasAnotherId) {
  TempDir dir;
  const std::string path = dir.write("a.pak", "thirteen char");
  const FileIdentity original = identityOf(path);
  // Both files exist at once before the rename, so the file system can't give the second one the
  // id of the first.
  const std::string other = dir.write("b.pak", "thirteen char");
  ASSERT_TRUE(platform::setModifiedTime(other, original.modified));
  ASSERT_TRUE(platform::replaceFile(other, path));
  const FileIdentity replaced = identityOf(path);
  EXPECT_EQ(replaced.size, original.size);
  EXPECT_EQ(replaced.modified, original.modified);
  EXPECT_EQ(replaced.volume, original.volume);
  EXPECT_TRUE(replaced.idLow != original.idLow || replaced.idHigh != original.idHigh);
}

TEST(FileIdentity, DirectoriesAreNoRegularFilesAndMissingPathsHaveNone) {
  TempDir dir;
  const FileIdentity directory = identityOf(dir.makeDirectory("sub"));
  EXPECT_FALSE(directory.regularFile);
  FileIdentity untouched;
  untouched.size = 77;
  EXPECT_FALSE(platform::fileIdentity(dir / "missing.pak", untouched));
  EXPECT_FALSE(platform::fileIdentity("", untouched));
  // The 77 set beforehand shows that a failed call leaves the caller's identity as it was.
  EXPECT_EQ(untouched.size, 77);
}

TEST(ReadOwnFile, ReadsThisUsersFilesAndRefusesLinksAndSizesAboveTheLimit) {
  TempDir dir;
  std::string bytes;
  EXPECT_EQ(platform::readOwnFile(dir / "missing", 100, bytes), platform::OwnFileRead::missing);
  // The length is given because a plain literal would end at the zero byte, after "abc". With 7
  // bytes, the limit of 6 below is the closest one that must refuse.
  const std::string path = dir.write("record", std::string("abc\0def", 7));
  ASSERT_EQ(platform::readOwnFile(path, 100, bytes), platform::OwnFileRead::read);
  EXPECT_EQ(bytes, std::string("abc\0def", 7));
  EXPECT_EQ(platform::readOwnFile(path, 6, bytes), platform::OwnFileRead::tooLarge);
  EXPECT_EQ(platform::readOwnFile(dir.makeDirectory("folder"), 100, bytes), platform::OwnFileRead::notOwn);

  std::error_code error;
  std::filesystem::create_symlink(std::filesystem::u8path(path), std::filesystem::u8path(dir / "link"), error);
  if (error) GTEST_SKIP() << "this system makes no symbolic link here: " << error.message();
  // The buffer may still hold bytes from the calls above; cleared, it shows that the refused link
  // delivered nothing.
  bytes.clear();
  EXPECT_EQ(platform::readOwnFile(dir / "link", 100, bytes), platform::OwnFileRead::notOwn);
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
