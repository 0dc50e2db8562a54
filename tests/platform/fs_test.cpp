/*
 * Runs the file functions on real files in temporary directories and checks both what they return
 * and what is left on disk afterwards. The tests for writing put a link at the name to be written,
 * pointing to a file in a second directory, and read that file back to show that nothing reached
 * it. Where the system makes no links, those parts are left out and the rest still runs.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

// A name that is not ASCII must be found like a plain one, and an empty path counts as missing,
// not as the current directory.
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
  // Zero marks the end of the file, whereas the shorter count before it (5 of 16) is an ordinary
  // result.
  EXPECT_EQ(file.read(buffer, sizeof buffer), 0);

  platform::InputFile missing(dir / "missing");
  EXPECT_FALSE(missing.isOpen());
  // A file that isn't open has size -1, which keeps it apart from an empty file with size 0.
  EXPECT_EQ(missing.size(), -1);
  EXPECT_FALSE(platform::InputFile(dir.path()).isOpen()) << "a directory is no file to read";
}

// Collects the file in pieces of up to 256 bytes until a read returns zero or less. A read error
// therefore gives a shorter text and no failure of its own, so callers compare the result with
// text that isn't empty.
std::string readAll(const std::string& path) {
  platform::InputFile file(path);
  std::string text;
  char buffer[256];
  for (std::ptrdiff_t n; (n = file.read(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST(OutputFile, ANewOnlyFileIsNeverOpenedThroughWhatHasTheName) {
  TempDir dir;
  TempDir outside;
  const std::string target = outside.write("precious.txt", "precious");

  // A free name: made and written.
  {
    platform::OutputFile file(dir / "fresh.part", platform::OutputFile::Create::newOnly);
    ASSERT_TRUE(file.isOpen());
    EXPECT_TRUE(file.write("new", 3));
    // Closed before the content is read back, so that the check below sees what reached the file.
    EXPECT_TRUE(file.close());
  }
  EXPECT_EQ(readAll(dir / "fresh.part"), "new");

  // An existing file, a link to a file outside, a link to a missing file: refused, untouched.
  const std::string existing = dir.write("existing.part", "old");
  std::error_code error;
  const std::string link = dir / "link.part";
  std::filesystem::create_symlink(target, link, error);
  // Kept now because the next create_symlink call reuses the error variable.
  const bool haveLinks = !error;  // links may need privileges the test lacks
  const std::string dangling = dir / "dangling.part";
  // The target doesn't exist: an open that followed this link would make the file outside, which
  // the check for made-through-link.txt below would find.
  if (haveLinks) std::filesystem::create_symlink(outside / "made-through-link.txt", dangling, error);
  for (const std::string& path : {existing, link, dangling}) {
    // Without links the other two names are free, and opening them as new files would rightly
    // succeed.
    if (!haveLinks && path != existing) continue;
    platform::OutputFile file(path, platform::OutputFile::Create::newOnly);
    EXPECT_FALSE(file.isOpen()) << path;
  }
  EXPECT_EQ(readAll(existing), "old");
  EXPECT_EQ(readAll(target), "precious");
  EXPECT_EQ(platform::fileKind(outside / "made-through-link.txt"), platform::FileKind::missing);

  // Clearing attributes before a removal never reaches through a link either.
  if (haveLinks) {
    // The target loses its owner's write permission first. If the call on the link reached through
    // it, that permission could come back, so the masked bit must still be none afterwards.
    std::filesystem::permissions(target, std::filesystem::perms::owner_read, error);
    platform::setNormalAttributes(link);
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::owner_write,
              std::filesystem::perms::none);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all, error);
  }
}

TEST(OutputFile, AppendingContinuesOnlyAnExistingFileOfItsOwn) {
  TempDir dir;
  TempDir outside;
  const std::string kept = dir.write("kept.part", "first half, ");
  {
    platform::OutputFile file(kept, platform::OutputFile::Create::appendExisting);
    ASSERT_TRUE(file.isOpen());
    EXPECT_TRUE(file.write("second half", 11));
    EXPECT_TRUE(file.close());
  }
  EXPECT_EQ(readAll(kept), "first half, second half");

  // A missing name, a directory and a link to a file outside: refused, nothing made or changed.
  const std::string target = outside.write("precious.txt", "precious");
  std::error_code error;
  const std::string link = dir / "link.part";
  std::filesystem::create_symlink(target, link, error);
  const bool haveLinks = !error;  // links may need privileges the test lacks
  // The missing name shows that appending never creates a file, unlike the new-only mode, which
  // needs a free name.
  for (const std::string& path : {dir / "missing.part", dir.path(), link}) {
    if (!haveLinks && path == link) continue;
    platform::OutputFile file(path, platform::OutputFile::Create::appendExisting);
    EXPECT_FALSE(file.isOpen()) << path;
  }
  EXPECT_EQ(platform::fileKind(dir / "missing.part"), platform::FileKind::missing);
  EXPECT_EQ(readAll(target), "precious");
}

TEST(WriteWholeFile, CreatesAndReplaces) {
  TempDir dir;
  std::string path = dir / "out.json";
  ASSERT_TRUE(platform::writeWholeFile(path, "first, longer"));
  // The second text is shorter, 6 bytes after 13, so a size of 6 shows that no tail of the first
  // is left.
  ASSERT_TRUE(platform::writeWholeFile(path, "second"));
  EXPECT_EQ(platform::InputFile(path).size(), 6);
  // Missing parent directories are not made on the way; the write fails.
  EXPECT_FALSE(platform::writeWholeFile(dir / "no/such/dir/out.json", "x"));
}

// State files are written to a new file and moved into place: whatever sits at the name is
// replaced, never written through, and a failure leaves the name and the folder as they were.
TEST(WriteWholeFile, NeverWritesThroughWhatHasTheName) {
  TempDir dir, outside;
  const std::string target = outside.write("precious.txt", "precious");
  std::error_code error;
  std::filesystem::create_symlink(std::filesystem::u8path(target), std::filesystem::u8path(dir / ".state"), error);
  if (!error) {
    EXPECT_TRUE(platform::writeWholeFile(dir / ".state", "state"));
    EXPECT_EQ(readAll(dir / ".state"), "state");
    // Had the write followed the link, .state would still read as expected through it; the
    // target's unchanged content is what proves that the link itself was replaced.
    EXPECT_EQ(readAll(target), "precious");
  }
  dir.write("folder/inside.txt", "inside");
  EXPECT_FALSE(platform::writeWholeFile(dir / "folder", "x")) << "a folder at the name stays";
  EXPECT_EQ(readAll(dir / "folder/inside.txt"), "inside");
  // Lists what remains after one write that replaced a link and one that failed, so a temporary
  // file left by either would show up as an extra name.
  std::vector<std::string> left;
  platform::DirectoryReader reader(dir.path());
  for (platform::DirectoryEntry entry; reader.next(entry);) {
    if (entry.name != "." && entry.name != "..") left.push_back(entry.name);
  }
  std::sort(left.begin(), left.end());
  // The error still tells whether the link could be made: without it .state was never written, and
  // the folder alone is expected. The sort is needed because directories list their entries in no
  // fixed order.
  EXPECT_EQ(left, error ? std::vector<std::string>{"folder"} : (std::vector<std::string>{".state", "folder"}))
      << "no temporary file is left";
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
    // The insertion reports false for a name already in the set, so an entry listed twice fails
    // here, which comparing the sets alone would miss.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    if (entry.isDirectory) directories.insert(entry.name);
  }
  // The loop ends whenever next returns false; an error of 0 shows that it reached the end and
  // didn't break off.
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

namespace {

// What may stand where a file goes: only an empty directory may be removed to make way.
TEST(Occupant, WhatStandsAtAPathAndWhatMayMakeWay) {
  // The cases are looked at before anything is removed, since the removals below change what
  // stands at these names.
  testing_support::TempDir dir;
  dir.write("file", "x");
  dir.makeDirectory("empty");
  dir.write("full/inside", "y");
  const struct {
    const char* name;
    platform::Occupant occupant;
  } cases[] = {
      {"missing", platform::Occupant::nothing},
      {"file", platform::Occupant::file},
      {"empty", platform::Occupant::emptyDirectory},
      {"full", platform::Occupant::directory},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::occupantOf(dir / c.name), c.occupant) << c.name;
  // A directory with content must be refused and keep its file, so removal is not recursive.
  EXPECT_FALSE(platform::removeDirectory(dir / "full"));
  EXPECT_EQ(platform::fileKind(dir / "full/inside"), platform::FileKind::file);
  EXPECT_TRUE(platform::removeDirectory(dir / "empty"));
  EXPECT_EQ(platform::occupantOf(dir / "empty"), platform::Occupant::nothing);
  // A file is refused too: this call can't stand in for removing files.
  EXPECT_FALSE(platform::removeDirectory(dir / "file"));
  EXPECT_GT(platform::freeSpace(dir.path()), 0);
  // The -1 for a path that can't be asked about stays distinct from 0, which would mean a full
  // disk.
  EXPECT_EQ(platform::freeSpace(dir / "missing"), -1);
}

}  // namespace
