#include "platform/file_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

// Only a file this user alone could have written counts as the user's own.
TEST(ReadOwnFilePosix, AFileOthersMayWriteOrAnotherUserOwnsIsNotOwn) {
  TempDir dir;
  const std::string path = dir.write("record", "bytes");
  std::string bytes;
  for (const mode_t mode : {0600, 0644, 0400}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(platform::readOwnFile(path, 100, bytes), platform::OwnFileRead::read) << std::oct << mode;
  }
  for (const mode_t mode : {0620, 0602, 0666}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(platform::readOwnFile(path, 100, bytes), platform::OwnFileRead::notOwn) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(platform::readOwnFile(path, 100, bytes), platform::OwnFileRead::notOwn);
}

// A pipe of the record's name must not hold the reader until someone writes into it.
TEST(ReadOwnFilePosix, APipeIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string path = dir / "record";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string bytes;
  EXPECT_EQ(platform::readOwnFile(path, 100, bytes), platform::OwnFileRead::notOwn);
}

}  // namespace
