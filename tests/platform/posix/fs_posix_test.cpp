/*
 * Runs the file layer against scratch directories with real links and pipes. Part of it follows
 * the environment to the data folder and on to the install directory built upon it. The rest makes
 * links or a named pipe and checks what listing, opening and replacing do with them.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "platform/fs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "files/fileutil.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Neither data nor data/home exists before the call, so missing parents have to be made as well.
TEST(ProgramFilesFolder, IsTheXdgDataHomeCreatedIfMissing) {
  TempDir dir;
  std::string data = dir / "data/home";
  ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
  EXPECT_EQ(platform::programFilesFolder(), data);
  EXPECT_EQ(platform::fileKind(data), platform::FileKind::directory);
  EXPECT_EQ(files::installDirectory(), data + "/QEVDON/");
}

TEST(ProgramFilesFolder, FallsBackToTheHomeDirectory) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  // An empty or relative value counts as unset, so all three cases end in the same folder below
  // HOME.
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    ScopedEnv unset("XDG_DATA_HOME", xdg);
    EXPECT_EQ(files::installDirectory(), dir.path() + "/.local/share/QEVDON/") << (xdg ? xdg : "(unset)");
  }
}

TEST(ProgramFilesFolder, IsEmptyWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file in the parent's place stops the folder from being made even for root, which
  // missing permissions would not.
  std::string blocker = dir.write("file", "x");
  ScopedEnv xdg("XDG_DATA_HOME", (blocker + "/below").c_str());
  EXPECT_EQ(platform::programFilesFolder(), "");
  // The empty result has to be passed on; with the suffix added it would name /QEVDON/ at the
  // root.
  EXPECT_EQ(files::installDirectory(), "");
}

TEST(IsRootedPath, MeansALeadingSlash) {
  EXPECT_TRUE(platform::isRootedPath("/x"));
  EXPECT_FALSE(platform::isRootedPath("x/y"));
  EXPECT_FALSE(platform::isRootedPath("C:\\x"));
  EXPECT_FALSE(platform::isRootedPath(""));
}

TEST(DirectoryReader, TellsLinksFromWhatTheyLeadTo) {
  TempDir dir;
  dir.write("real/a.txt", "a");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);
  ASSERT_EQ(symlink((dir / "real/a.txt").c_str(), (dir / "b.txt").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  std::map<std::string, std::pair<bool, bool>> seen;  // name: directory, link
  platform::DirectoryReader reader(dir.path());
  for (platform::DirectoryEntry entry; reader.next(entry);) {
    if (entry.name != "." && entry.name != "..") seen[entry.name] = {entry.isDirectory, entry.isLink};
  }
  // The directory flag follows the link and the link flag describes the name itself: "linked" is
  // both, "dangling" only a link. Comparing the whole map also catches an unexpected entry.
  EXPECT_EQ(
      seen,
      (std::map<std::string, std::pair<bool, bool>>{
          {"real", {true, false}}, {"linked", {true, true}}, {"b.txt", {false, true}}, {"dangling", {false, true}}}));
  // The walk does not enter a linked directory: a.txt appears once, under real, and "linked" is
  // absent. Links to a file or to nowhere are listed. Sorting is needed because directory order is
  // unspecified.
  std::vector<std::string> files = files::listAllFiles(dir.path());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{dir / "b.txt", dir / "dangling", dir / "real/a.txt"}));
}

// A pipe under a name of ours (a partial's description, a state file) must not hold the launcher:
// opening one waits for its other end, for ever. Each opening here is given that other end after
// a while, so that a wait shows as a failure instead of a hang.
TEST(Files, APipeUnderTheNameIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string pipe = dir / ".data.pak.part.resume";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::function<bool()> opens;
    int otherEnd;  // what releases a waiting opening
  } cases[] = {
      {"read", [&] { return platform::InputFile(pipe).isOpen(); }, O_WRONLY},
      {"read whole", [&] { return !files::readWholeFile(pipe).empty(); }, O_WRONLY},
      {"continued", [&] { return platform::OutputFile(pipe, platform::OutputFile::Create::appendExisting).isOpen(); },
       O_RDONLY},
      {"replaced in place", [&] { return platform::OutputFile(pipe, platform::OutputFile::Create::replace).isOpen(); },
       O_RDONLY},
  };
  for (const Case& c : cases) {
    std::atomic<bool> done{false}, released{false};
    std::thread otherEnd([&] {
      // Waits at most 100 times 50 ms, about 5 seconds, and stops early once the opening has
      // returned.
      for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (done) return;
      released = true;
      // Without waiting itself: a waiting opening at the other end lets this one through.
      const int fd = open(pipe.c_str(), c.otherEnd | O_NONBLOCK);
      if (fd >= 0) close(fd);
    });
    EXPECT_FALSE(c.opens()) << c.what;
    done = true;
    // Joined before released is read, and before the flags the thread refers to go out of scope.
    otherEnd.join();
    EXPECT_FALSE(released) << c.what << ": the opening waited for the pipe's other end";
  }
  EXPECT_TRUE(platform::writeWholeFile(pipe, "written")) << "a pipe under the name is replaced";
  // Reading a pipe gave an empty string above, so this text also shows that a regular file has
  // taken its place.
  EXPECT_EQ(files::readWholeFile(pipe), "written");
}

}  // namespace
