/*
 * Checks that a secret file is created for its owner alone, and that a name already taken, by a
 * file or a link, is refused.
 */
#include "platform/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

using testing_support::fileBytes;
using testing_support::TempDir;

TEST(SecretFilePosix, OwnerAloneMayReadItAndNothingIsReplacedOrFollowed) {
  TempDir dir;
  const std::string path = dir / "release.key";
  // A permissive umask must not open the file up.
  const mode_t previous = ::umask(0);
  // The result is kept rather than asserted here, so that the old umask is back before a failure
  // can leave the test.
  const bool written = platform::writeSecretFile(path, "secret\n");
  ::umask(previous);
  ASSERT_TRUE(written);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(fileBytes(path), "secret\n");

  EXPECT_FALSE(platform::writeSecretFile(path, "other\n"));
  EXPECT_EQ(fileBytes(path), "secret\n");

  // A planted link is not written through.
  const std::string target = dir.write("elsewhere", "kept");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link.key").c_str()), 0);
  EXPECT_FALSE(platform::writeSecretFile(dir / "link.key", "secret\n"));
  EXPECT_EQ(fileBytes(target), "kept");
}
