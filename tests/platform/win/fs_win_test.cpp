/*
 * Checks the Windows answers for the 32-bit program folder, for rooted paths and for the running
 * executable's path.
 */
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "files/fileutil.h"

namespace {

TEST(ProgramFilesFolder, IsThe32BitProgramFilesFolder) {
  // A 64-bit process on 64-bit Windows still gets the folder for 32-bit programs.
  std::string folder = platform::programFilesFolder();
  ASSERT_GT(folder.size(), 3u);
  EXPECT_TRUE(files::hasDriveLetter(folder));
  EXPECT_NE(folder.find("Program Files (x86)"), std::string::npos) << folder;
  EXPECT_EQ(files::installDirectory(), folder + "\\QEVDON\\");
}

TEST(IsRootedPath, MeansADriveLetter) {
  EXPECT_TRUE(platform::isRootedPath("C:\\x"));
  EXPECT_TRUE(platform::isRootedPath("c:/x"));
  // A drive and colon alone don't count; a slash of either kind must follow.
  EXPECT_FALSE(platform::isRootedPath("C:"));
  EXPECT_FALSE(platform::isRootedPath("x\\y"));
  EXPECT_FALSE(platform::isRootedPath("/x"));
}

TEST(ExecutablePath, EndsWithTheExeName) {
  std::string exe = platform::executablePath();
  // With under four characters, size() - 4 would wrap around and substr would throw.
  ASSERT_GT(exe.size(), 4u);
  EXPECT_EQ(exe.substr(exe.size() - 4), ".exe");
}

}  // namespace
