/*
 * Checks files::getFileMd5 against known digests of files written into a temporary directory, new
 * for each test. The hasher behind it is one shared instance, loaded once before the first test.
 * The tests go from content sizes to path spellings, then to paths that can't be hashed, and end
 * with several threads hashing at once.
 */
#include "files/md5.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

class Md5Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }
  TempDir dir;
};

// Bytes run 3, 10, 17 and so on, wrapping at 256 (i = 37 gives 262, stored as 6), so the content
// is the same on each run and its digest can be a constant.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return data;
}

TEST_F(Md5Test, MatchesKnownDigests) {
  // MD5 works in blocks of 64 bytes, so 64 and 65 bytes sit on either side of a block's edge.
  struct Case {
    const char* name;
    std::string content;
    const char* md5;
  } cases[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"fox", "The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {"block", std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {"block+1", std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      // Larger than the read block, and not a multiple of it.
      {"blocks", pattern(3000001), "21f9e5f773efb59ff693e65483c50137"},
  };
  for (const Case& c : cases) EXPECT_EQ(files::getFileMd5(dir.write(c.name, c.content)), c.md5) << c.name;
}

TEST_F(Md5Test, AcceptsEitherSeparator) {
  dir.write("sub/f.txt", "abc");
  std::string foreign = dir.path() + platform::kForeignSeparator + "sub" + platform::kForeignSeparator + "f.txt";
  std::string slashes = dir.path() + "/sub/f.txt";
  EXPECT_EQ(files::getFileMd5(foreign), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(files::getFileMd5(slashes), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(files::getFileMd5(dir / "sub/f.txt"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Md5Test, UnreadablePathsGiveTheEmptyText) {
  // A missing file, a directory and an empty path all give the same result, so a caller can't tell
  // them apart by it.
  EXPECT_EQ(files::getFileMd5(dir / "missing"), "");
  EXPECT_EQ(files::getFileMd5(dir.path()), "");
  EXPECT_EQ(files::getFileMd5(""), "");
}

TEST_F(Md5Test, NonAsciiNames) {
  EXPECT_EQ(files::getFileMd5(dir.write("资源/角色 1.pak", "abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Md5Test, HashesOnSeveralThreadsAtOnceStayIndependent) {
  std::string big = dir.write("big", pattern(3000001));
  std::string small = dir.write("small", "abc");
  // Sized before the threads start: each writes only its own element, so no lock is needed and
  // nothing moves.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = files::getFileMd5(i % 2 ? small : big); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], i % 2 ? "900150983cd24fb0d6963f7d28e17f72" : "21f9e5f773efb59ff693e65483c50137");
  }
}

}  // namespace
