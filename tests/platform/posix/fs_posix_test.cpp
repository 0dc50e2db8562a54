#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/fs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "files/fileutil.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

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
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    ScopedEnv unset("XDG_DATA_HOME", xdg);
    EXPECT_EQ(files::installDirectory(), dir.path() + "/.local/share/QEVDON/") << (xdg ? xdg : "(unset)");
  }
}

TEST(ProgramFilesFolder, IsEmptyWhenTheFolderCannotBeMade) {
  TempDir dir;
  std::string blocker = dir.write("file", "x");
  ScopedEnv xdg("XDG_DATA_HOME", (blocker + "/below").c_str());
  EXPECT_EQ(platform::programFilesFolder(), "");
  EXPECT_EQ(files::installDirectory(), "");
}

TEST(IsRootedPath, MeansALeadingSlash) {
  EXPECT_TRUE(platform::isRootedPath("/x"));
  EXPECT_FALSE(platform::isRootedPath("x/y"));
  EXPECT_FALSE(platform::isRootedPath("C:\\x"));
  EXPECT_FALSE(platform::isRootedPath(""));
}

TEST(DirectoryWalk, LinksCountAsWhatTheyPointAt) {
  TempDir dir;
  dir.write("real/a.txt", "a");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);
  ASSERT_EQ(symlink((dir / "real/a.txt").c_str(), (dir / "b.txt").c_str()), 0);
  std::vector<std::string> files = files::listAllFiles(dir.path());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{dir / "b.txt", dir / "linked/a.txt", dir / "real/a.txt"}));
}

}  // namespace
