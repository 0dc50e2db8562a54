// Disks that refuse: a read-only or locked game file, a full disk, an installation directory
// nobody may write. A refusal ends in the download or the file-list box with exit code 0, and
// what was installed stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/shell.h"
#include "tests/reliability/scratch_mount.h"
#include "tests/reliability/update_fixture.h"
#include "tests/support/built_programs.h"
#include "tests/support/launcher_fixture.h"
#include "tests/support/temp_dir.h"
#include "files/fileutil.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

bool onWindows() { return std::string(platform::kExecutableSuffix) == ".exe"; }

class DiskFaultTest : public UpdateFixture {
 protected:
  // The folder that holds the installation directory: the data home on Linux.
  std::string dataHome() const {
    std::string path = d.path();
    path.pop_back();
    return path.substr(0, path.find_last_of(platform::kPathSeparator));
  }

  static void setWritable(const std::string& path, bool writable) {
    const auto bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(fs::u8path(path), bits, writable ? fs::perm_options::add : fs::perm_options::remove);
  }

  // Every directory of the installation, the installation directory itself included.
  std::vector<std::string> directories() const {
    std::vector<std::string> found{d.path()};
    for (const auto& entry : fs::recursive_directory_iterator(fs::u8path(d.path()))) {
      if (entry.is_directory()) found.push_back(entry.path().u8string());
    }
    return found;
  }

  const Files old = release("a", 30, 64, false);
};

TEST_F(DiskFaultTest, AReadOnlyGameFileIsReplacedAllTheSame) {
  const Files files = release("a");
  prepare(files, changed(files, {"data/f3.pak", "maps/sea reef.dat"}));
  setWritable(d / "data/f3.pak", false);
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
  expectUpdated();
  expectNoPartials();
}

TEST_F(DiskFaultTest, ALockedGameFileEndsInTheDiskBoxAndTheReleaseStaysOld) {
  if (!onWindows()) {
    GTEST_SKIP() << "POSIX has no mandatory file locks: an open file is replaced by rename";
  }
  prepare(old, changed(old, {"data/f3.pak", "maps/sea reef.dat"}));
  const auto run = [&] {
    // Shared for reading only: nobody may write, rename or delete it meanwhile.
    platform::InputFile locked(d / "data/f3.pak", platform::InputFile::Share::read);
    EXPECT_TRUE(locked.isOpen());
    return runLauncher();
  }();
  EXPECT_EQ(run.exitCode, 0);
  // Everything arrived, but the switch can't move the locked file: every file goes back.
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{kDiskBox}) << run.output;
  expectUnchanged();
  expectNoPartials();
  EXPECT_FALSE(switchUnderWay());
}

TEST_F(DiskFaultTest, AFullDiskEndsInABoxAndChangesNothing) {
  struct Case {
    const char* what;
    bool fullBeforeTheRun;
    const char* box;
  } cases[] = {
      // A listed file larger than the whole disk: the space is counted before anything is fetched.
      {"the release is larger than the disk's free space", false, kDiskBox},
      // Not even the server list fits: the run never gets a file list.
      {"the disk is full before the run", true, kFileListBox},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchMount disk(dataHome(), "8m");
    if (!disk.unavailable().empty()) {
      GTEST_SKIP() << disk.unavailable();
    }
    server.clearLog();
    fs::create_directories(fs::u8path(d.path()));
    Files fresh = changed(old, {"data/f3.pak", "maps/sea reef.dat"});
    fresh["data/big.pak"] = std::string(12u << 20, 'b');
    prepare(old, fresh);
    if (c.fullBeforeTheRun) {
      ASSERT_TRUE(fillUp(dataHome()));
    }

    const auto run = runLauncher();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(boxesOf(run), std::vector<std::string>{c.box}) << run.output;
    EXPECT_EQ(gameFileRequests(), 0);
    expectUnchanged();
    expectNoPartials();
    expectNoSwitchLeftovers();
  }
}

// The same refusals on every lane, from faults the platform layer injects: a disk that reports
// less room than the release needs, and one that fills up in the middle of a file.
TEST_F(DiskFaultTest, ADiskThatCantHoldTheReleaseEndsInTheDiskBoxAndChangesNothing) {
  struct Case {
    const char* what;
    const char* variable;
    std::string bytes;
    bool anyFetched;
  } cases[] = {
      {"less free space than the release", "BRANNOCK_FAULT_DISK_FREE", std::to_string(3u << 20), false},
      {"the disk fills up during a game file", "BRANNOCK_FAULT_WRITE_LIMIT", std::to_string(1u << 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.forgetAll();
    server.clearLog();
    Files fresh = changed(old, {"data/f3.pak", "maps/sea reef.dat"});
    fresh["data/big.pak"] = std::string(4u << 20, 'b');
    prepare(old, fresh);
    setenv(c.variable, c.bytes);
    const auto run = runLauncher();
    setenv(c.variable, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(boxesOf(run), std::vector<std::string>{kDiskBox}) << run.output;
    if (!c.anyFetched) {
      EXPECT_EQ(gameFileRequests(), 0);
    }
    expectUnchanged();
    // What was staged went with the failure: it would only keep the disk full.
    expectNoPartials();
    expectNoSwitchLeftovers();
  }
}

// Something at a listed file's path: an empty directory makes way; a directory with entries is
// the user's and is never emptied, so the release is fetched and staged but not switched, and once
// the directory is gone the next start switches without fetching anything again.
TEST_F(DiskFaultTest, ADirectoryWhereAFileGoes) {
  const Files current = release("a");
  const Files fresh = changed(current, {"data/f3.pak", "maps/sea reef.dat"});
  {
    SCOPED_TRACE("an empty directory");
    prepare(current, fresh);
    fs::remove(fs::u8path(d / "data/f3.pak"));
    fs::create_directory(fs::u8path(d / "data/f3.pak"));
    before = installed();
    const auto run = runLauncher();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
    expectUpdated();
    expectNoSwitchLeftovers();
  }
  {
    SCOPED_TRACE("a directory with a file in it");
    server.forgetAll();
    fs::remove_all(fs::u8path(d / "data/f3.pak"));
    prepare(current, fresh);
    fs::remove(fs::u8path(d / "data/f3.pak"));
    d.write("data/f3.pak/saved.txt", "the player's");
    before = installed();
    const auto run = runLauncher();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(boxesOf(run), std::vector<std::string>{kDiskBox}) << run.output;
    expectUnchanged();
    EXPECT_EQ(testing_support::fileBytes(d / "data/f3.pak/saved.txt"), "the player's");

    fs::remove_all(fs::u8path(d / "data/f3.pak"));
    before.erase("data/f3.pak/saved.txt");
    server.clearLog();
    const auto next = runLauncher();
    EXPECT_EQ(boxesOf(next), std::vector<std::string>{}) << next.output;
    EXPECT_EQ(gameFileRequests(), 0) << next.output;
    expectUpdated();
    expectNoSwitchLeftovers();
  }
}

TEST_F(DiskFaultTest, AnInstallationNobodyMayWriteEndsInTheFileListBoxUnchanged) {
  if (onWindows()) {
    GTEST_SKIP() << "Windows ignores the read-only attribute of a directory (wine does not even keep it), "
                    "and only an access list can forbid writing there, which wine does not enforce";
  }
  std::unique_ptr<ScratchMount> disk;
  if (runsAsRoot()) {
    // Root passes every permission check: only a read-only file system stops it.
    disk = std::make_unique<ScratchMount>(dataHome(), "64m");
    if (!disk->unavailable().empty()) {
      GTEST_SKIP() << disk->unavailable();
    }
    fs::create_directories(fs::u8path(d.path()));
  }
  prepare(old, changed(old, {"data/f3.pak", "maps/sea reef.dat"}));
  const std::vector<std::string> locked = directories();
  if (disk) {
    ASSERT_TRUE(disk->makeReadOnly());
  } else {
    for (const std::string& dir : locked) setWritable(dir, false);
  }

  const auto run = runLauncher();
  if (!disk) {
    for (const std::string& dir : locked) setWritable(dir, true);
  }
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{kFileListBox}) << run.output;
  expectUnchanged();
}

// /dev/shm is a tmpfs any local user can fill, and a container's is often tiny. There the family's
// shared memory is created and sized without complaint and faults at its first use unless its
// pages are reserved; the launcher must go on without the channels it can't have. Run in a mount
// name space of its own over a full /dev/shm of its own: the machine's is never touched.
TEST_F(DiskFaultTest, AFullSharedMemoryFolderCostsTheChannelsNeverTheRun) {
  if (onWindows()) GTEST_SKIP() << "Windows commits a mapping's pages when it creates it: no later fault to meet";
  const std::string fullShm =
      "mount -t tmpfs -o size=64k,mode=1777 tmpfs /dev/shm && (cat /dev/zero > /dev/shm/filler) 2>/dev/null; "
      "[ \"$(df --output=avail /dev/shm | tail -1)\" -eq 0 ]";
  TempDir probe;
  const auto available = platform::runProcess({"unshare", "-rm", "sh", "-c", fullShm}, probe / "output.txt", 60000);
  if (!available.started || available.exitCode != 0) {
    GTEST_SKIP() << "this machine gives no private mount name space: " << available.output;
  }
  const Files files = release("a");
  prepare(files, changed(files, {"data/f3.pak", "maps/sea reef.dat"}));
  before = installed();
  TempDir out;
  const auto run = platform::runProcess({"unshare", "-rm", "sh", "-c", fullShm + " && exec \"$0\"",
                                         testing_support::builtProgram(testing_support::launcherName())},
                                        out / "output.txt", 180000);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
  expectUpdated();
  expectNoPartials();
}

}  // namespace
}  // namespace reliability
