// The launcher fixture on Linux, where the desktop it cleans follows HOME: its end must reach the
// run's own desktop only, never the one of the user who runs the tests.
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "tests/support/launcher_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// One fixture, made and ended outside the test runner.
class OneRun : public testing_support::LauncherFixture {
 public:
  OneRun() = default;
  void TestBody() override {}
};

TEST(LauncherFixtureEnd, LeavesTheShortcutOnTheDesktopOfWhoeverRunsTheTests) {
  TempDir user;
  const std::string desktop = user.makeDirectory("Desktop");
  ScopedEnv home("HOME", user.path());
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ASSERT_EQ(platform::desktopFolder(), desktop);
  const std::string shortcut = user.write(std::string("Desktop/") + platform::kShortcutFileName, "the player's own");

  { OneRun run; }

  EXPECT_EQ(platform::fileKind(shortcut), platform::FileKind::file);
  EXPECT_EQ(platform::environmentVariable("HOME"), user.path()) << "the fixture puts the variables back";
}

}  // namespace
