// How the channel objects look to the rest of a Linux system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "ipc/channel.h"
#include "tests/ipc/support.h"

namespace {

using ipc_testing::registrations;
using ipc_testing::uniqueSuffix;

// "Global\KvTest..._fmn" lives as /KvTest..._fmn.
std::string objectName(const std::string& base, const char* suffix) {
  return "/" + base.substr(std::string("Global\\").size()) + suffix;
}

off_t objectSize(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return -1;
  struct stat st;
  off_t size = fstat(fd, &st) == 0 ? st.st_size : -1;
  close(fd);
  return size;
}

TEST(ChannelObjectsOnLinux, BlockIsPosixSharedMemoryOfExactSize) {
  const std::string base = "Global\\KvTest" + uniqueSuffix();
  {
    SharedChannel channel(base, SharedChannel::kDataSize);
    ASSERT_EQ(channel.open(), 1);
    EXPECT_EQ(objectSize(objectName(base, "_fmn")), 11841);
    for (const char* other : {"_cwmn", "_evwn", "_evrn1"}) EXPECT_GT(objectSize(objectName(base, other)), 0) << other;
  }
  // The last holder gone, so are the objects, as on Windows.
  for (const char* any : {"_fmn", "_cwmn", "_evwn", "_evrn1"}) EXPECT_EQ(objectSize(objectName(base, any)), -1) << any;
}

TEST(ChannelObjectsOnLinux, LeftOverObjectsStartAfresh) {
  // Holders that all ended without closing leave their objects behind, message and slots included.
  const std::string base = "Global\\KvTest" + uniqueSuffix();
  const std::string block = objectName(base, "_fmn");
  int fd = shm_open(block.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const std::string junk(11841, '\x7f');
  ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  close(fd);

  SharedChannel channel(base, SharedChannel::kDataSize);
  ASSERT_EQ(channel.open(), 1);
  EXPECT_EQ(channel.slotPosition(), 0);
  EXPECT_EQ(registrations(channel), 1);
  EXPECT_EQ(channel.view()[0], 0);
  EXPECT_EQ(channel.readMessage(), "");
  EXPECT_TRUE(channel.writeMessage("fresh"));
  EXPECT_EQ(channel.readMessage(), "fresh");
}

}  // namespace
