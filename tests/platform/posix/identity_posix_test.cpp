/*
 * Checks the sources a device id is drawn from and the file it is kept in. Adapter addresses are
 * read from a made-up folder tree, so the choice of interface does not depend on the machine
 * running the test. The id file's path follows the same environment variables as the data folder,
 * and getDeviceId is then run against links planted at that file's name.
 */
#include "platform/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/device_id.h"
#include "files/fileutil.h"
#include "platform/fs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::DebugCapture;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// One network interface as Linux shows it under /sys/class/net, each field but the name being the
// text of one file, line end included.
struct Interface {
  const char* name;
  const char* ifindex;
  const char* flags;    // null: no flags file
  const char* address;  // null: no address file
};

// Lays the interfaces out as net/<name>/ifindex and so on below dir. The index is written without
// a check, so it must not be null.
void makeInterfaces(const TempDir& dir, const std::vector<Interface>& interfaces) {
  for (const auto& i : interfaces) {
    const std::string folder = std::string("net/") + i.name + "/";
    dir.write(folder + "ifindex", i.ifindex);
    if (i.flags) dir.write(folder + "flags", i.flags);
    if (i.address) dir.write(folder + "address", i.address);
  }
}

TEST(FirstAdapterAddress, IsTheLowestIndexedInterfaceWithAHardwareAddress) {
  // In Linux interface flags 0x8 marks loopback: 0x9 holds that bit, 0x1003 does not.
  const Interface lo{"lo", "1\n", "0x9\n", "00:00:00:00:00:00\n"};
  const Interface eth0{"eth0", "2\n", "0x1003\n", "52:54:00:12:34:56\n"};
  const Interface wlan0{"wlan0", "3\n", "0x1003\n", "a4:c3:f0:0a:0b:0c\n"};
  const struct {
    const char* name;
    std::vector<Interface> interfaces;
    const char* expected;  // null: none
  } table[] = {
      {"the usual machine", {lo, eth0, wlan0}, "525400123456"},
      {"listed in another order", {wlan0, eth0, lo}, "525400123456"},
      {"index decides, not the name", {lo, {"eth0", "7\n", "0x1003\n", "52:54:00:12:34:56\n"}, wlan0}, "A4C3F00A0B0C"},
      {"loopback with an address of its own", {{"lo", "1\n", "0x9\n", "02:00:00:00:00:01\n"}, wlan0}, "A4C3F00A0B0C"},
      {"all-zero address skipped", {{"dummy0", "2\n", "0x83\n", "00:00:00:00:00:00\n"}, wlan0}, "A4C3F00A0B0C"},
      {"tunnel without an address", {{"tun0", "2\n", "0x1091\n", "\n"}, wlan0}, "A4C3F00A0B0C"},
      {"address of another length", {{"sit0", "2\n", "0x80\n", "0.0.0.0\n"}, wlan0}, "A4C3F00A0B0C"},
      {"no address file", {{"wg0", "2\n", "0x91\n", nullptr}, wlan0}, "A4C3F00A0B0C"},
      {"unreadable index", {{"odd0", "x\n", "0x1003\n", "52:54:00:12:34:56\n"}, wlan0}, "A4C3F00A0B0C"},
      {"upper-case digits", {{"eth0", "2\n", nullptr, "0A:0B:0C:0D:0E:FF\n"}}, "0A0B0C0D0EFF"},
      {"only loopback", {lo}, nullptr},
      {"nothing", {}, nullptr},
  };
  // An interface that fails a check is passed over and the next higher index tried. With eth0 at 7
  // and wlan0 at 3, wlan0 wins although eth0 comes first by name and in the list.
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Made even when the row has no interfaces, so that "nothing" means an empty folder; the
    // missing folder is tried after the loop.
    dir.makeDirectory("net");
    makeInterfaces(dir, row.interfaces);
    std::array<std::uint8_t, 6> address{};
    const bool found = platform::firstAdapterAddressIn(dir / "net", address);
    EXPECT_EQ(found, row.expected != nullptr);
    if (found && row.expected) {
      // The text form is twelve upper-case digits without colons: 52:54:00:12:34:56 gives
      // 525400123456.
      EXPECT_EQ(app::hexAddress(address), row.expected);
    }
  }
  std::array<std::uint8_t, 6> address{};
  EXPECT_FALSE(platform::firstAdapterAddressIn("/nonexistent/net", address));
}

TEST(VolumeSerial, TheRootFileSystemStandsForDriveC) {
  // The start values differ, so the two can only agree if the calls really stored something.
  std::uint32_t first = 1;
  std::uint32_t again = 2;
  ASSERT_TRUE(platform::volumeSerial('C', first));
  ASSERT_TRUE(platform::volumeSerial('C', again));
  EXPECT_EQ(first, again);
  for (char drive : {'D', 'E', 'A', 'Z'}) {
    // The 7 must survive: a failed lookup leaves the caller's value as it was.
    std::uint32_t serial = 7;
    EXPECT_FALSE(platform::volumeSerial(drive, serial)) << drive;
    EXPECT_EQ(serial, 7u);
  }
}

TEST(MachineIdFilePath, LivesInTheUsersDataFolder) {
  TempDir dir;
  {
    ScopedEnv xdg("XDG_DATA_HOME", (dir / "data").c_str());
    // The file lies directly in the data folder, not in the QEVDON folder the launcher is
    // installed to.
    EXPECT_EQ(platform::machineIdFilePath(), dir / "data/.machineID");
    EXPECT_EQ(platform::fileKind(dir / "data"), platform::FileKind::directory) << "made for the file";
  }
  ScopedEnv home("HOME", dir.path().c_str());
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative"}) {
    ScopedEnv unset("XDG_DATA_HOME", xdg);
    EXPECT_EQ(platform::machineIdFilePath(), dir / ".local/share/.machineID") << (xdg ? xdg : "(unset)");
  }
}

TEST(GetDeviceId, ALinkAtTheNameIsReplacedNeverWrittenThrough) {
  TempDir dir, outside;
  struct Case {
    const char* what;
    std::string target;
  } cases[] = {
      {"a device", "/dev/full"},
      {"a name elsewhere", outside / "made-through-the-link"},
  };
  // Writing to /dev/full fails for lack of space, and creating a file through the second link
  // would leave one in the outside folder. Either way, following the link would be noticed.
  for (const Case& c : cases) {
    const std::string path = dir / ".machineID";
    ASSERT_EQ(symlink(c.target.c_str(), path.c_str()), 0) << c.what;
    DebugCapture capture;
    EXPECT_EQ(app::getDeviceId(path), app::buildDeviceString()) << c.what;
    EXPECT_EQ(capture.text(), "") << c.what;
    struct stat st;
    // lstat looks at the name itself; stat would follow a link and hide that it is still there.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what << ": the link was replaced by the file";
    EXPECT_EQ(files::readWholeFile(path), app::buildDeviceString()) << c.what;
    // Frees the name, since the next round's symlink fails if it is taken.
    unlink(path.c_str());
  }
  EXPECT_EQ(platform::fileKind(outside / "made-through-the-link"), platform::FileKind::missing);
}

}  // namespace
