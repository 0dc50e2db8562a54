#include "platform/fs.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

TEST(FileKind, FollowsWhatThePathNames) {
  TempDir dir;
  EXPECT_EQ(platform::fileKind(dir.write("f", "x")), platform::FileKind::file);
  EXPECT_EQ(platform::fileKind(dir.write("文件.txt", "x")), platform::FileKind::file);
  EXPECT_EQ(platform::fileKind(dir.path()), platform::FileKind::directory);
  EXPECT_EQ(platform::fileKind(dir / "missing"), platform::FileKind::missing);
  EXPECT_EQ(platform::fileKind(""), platform::FileKind::missing);
}

TEST(InputFile, ReadsSizeAndBytes) {
  TempDir dir;
  platform::InputFile file(dir.write("f", "hello"));
  ASSERT_TRUE(file.isOpen());
  EXPECT_EQ(file.size(), 5);
  char buffer[16];
  EXPECT_EQ(file.read(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(file.read(buffer, sizeof buffer), 0);

  platform::InputFile missing(dir / "missing");
  EXPECT_FALSE(missing.isOpen());
  EXPECT_EQ(missing.size(), -1);
  EXPECT_FALSE(platform::InputFile(dir.path()).isOpen()) << "a directory is no file to read";
}

TEST(WriteWholeFile, CreatesAndReplaces) {
  TempDir dir;
  std::string path = dir / "out.json";
  ASSERT_TRUE(platform::writeWholeFile(path, "first, longer"));
  ASSERT_TRUE(platform::writeWholeFile(path, "second"));
  EXPECT_EQ(platform::InputFile(path).size(), 6);
  EXPECT_FALSE(platform::writeWholeFile(dir / "no/such/dir/out.json", "x"));
}

TEST(ModificationTime, ReadsSecondsSinceTheEpoch) {
  TempDir dir;
  dir.write("f", "x");
  dir.setModificationTime("f", 1700000000);
  std::int64_t seconds = 0;
  ASSERT_TRUE(platform::modificationTime(dir / "f", seconds));
  EXPECT_EQ(seconds, 1700000000);
  EXPECT_FALSE(platform::modificationTime(dir / "missing", seconds));
}

TEST(DirectoryReader, ListsEveryEntryOnce) {
  TempDir dir;
  dir.write("a", "x");
  dir.write(".b", "x");
  dir.makeDirectory("子目录");
  platform::DirectoryReader reader(dir.path());
  ASSERT_TRUE(reader.isOpen());
  std::set<std::string> names, directories;
  platform::DirectoryEntry entry;
  while (reader.next(entry)) {
    if (entry.name == "." || entry.name == "..") continue;
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    if (entry.isDirectory) directories.insert(entry.name);
  }
  EXPECT_EQ(reader.error(), 0);
  EXPECT_EQ(names, (std::set<std::string>{"a", ".b", "子目录"}));
  EXPECT_EQ(directories, std::set<std::string>{"子目录"});

  EXPECT_FALSE(platform::DirectoryReader(dir / "missing").isOpen());
}

TEST(ExecutablePath, NamesAnExistingFile) {
  std::string exe = platform::executablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(platform::isRootedPath(exe));
  EXPECT_EQ(platform::fileKind(exe), platform::FileKind::file);
}

}  // namespace
