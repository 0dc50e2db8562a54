// Releases that only a whole switch gets right: one whose changes are empty files, and one that
// replaces the launcher's own program while it runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/fileutil.h"
#include "platform/fs.h"
#include "tests/reliability/update_fixture.h"
#include "tests/support/built_programs.h"
#include "tests/support/temp_dir.h"
#include "update/release_switch.h"

namespace reliability {
namespace {

using testing_support::fileBytes;

class WholeReleaseTest : public UpdateFixture {
 protected:
};

TEST_F(WholeReleaseTest, EmptyFilesAreMadeWithoutARequest) {
  Files old = release("a");
  old["data/emptied.pak"] = "bytes that go";
  Files fresh = old;
  fresh["data/emptied.pak"] = "";
  fresh["data/never installed.pak"] = "";
  prepare(old, fresh);
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
  EXPECT_EQ(gameFileRequests(), 0);
  expectUpdated();
  EXPECT_TRUE(files::isFile(d / "data/never installed.pak"));
  expectNoSwitchLeftovers();
}

// An empty file listed with the digest of something else describes a file nobody can make: the
// run ends as for any file whose digest can't be met, and nothing changes.
TEST_F(WholeReleaseTest, AnEmptyFileListedWithAnotherDigestIsAListError) {
  Files old = release("a");
  Files fresh = old;
  fresh["data/f3.pak"] += " (patched)";
  fresh["data/never installed.pak"] = "";
  prepare(old, fresh);
  std::string list = fileBytes(site / "r/tesselFiles.txt");
  const std::string emptyDigest = "d41d8cd98f00b204e9800998ecf8427e";
  const auto at = list.find(emptyDigest);
  ASSERT_NE(at, std::string::npos);
  list.replace(at, emptyDigest.size(), "0123456789abcdef0123456789abcdef");
  site.write("r/tesselFiles.txt", list);
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{kDownloadBox}) << run.output;
  expectUnchanged();
}

// The launcher ships in the release like any other file. Run from the installation, it replaces
// its own program: Windows keeps a running program's file from being deleted, so the old copy
// goes aside and the next start deletes it.
TEST_F(WholeReleaseTest, ALauncherReplacesItsOwnProgramAndTheNextStartRunsTheNewOne) {
  const std::string program = testing_support::launcherName();
  const std::string built = fileBytes(testing_support::builtProgram(program));
  ASSERT_FALSE(built.empty());
  Files old = release("a");
  old[program] = built;
  Files fresh = old;
  // Bytes after the program's end are never loaded: the same program, a different file.
  fresh[program] = built + std::string(4096, '\0') + "a newer launcher";
  fresh["data/f3.pak"] += " (patched)";
  prepare(old, fresh);

  const auto runInstalled = [&] {
    testing_support::TempDir out;
    return platform::runProcess({d / program}, out / "output.txt", 180000);
  };
  const auto first = runInstalled();
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(boxesOf(first), std::vector<std::string>{}) << first.output;
  expectUpdated();
  // The old copy is gone already, or listed for the next start.
  const std::string retired = update::retiredPathOf(d / program);
  if (files::isFile(retired)) {
    EXPECT_TRUE(files::isFile(d / update::kRetiredListName));
  }

  const auto next = runInstalled();
  EXPECT_EQ(next.exitCode, 0);
  EXPECT_EQ(boxesOf(next), std::vector<std::string>{}) << next.output;
  EXPECT_EQ(fileBytes(d / program), fresh[program]);
  expectNoSwitchLeftovers();
}

}  // namespace
}  // namespace reliability
