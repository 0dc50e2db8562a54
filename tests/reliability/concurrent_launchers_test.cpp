// Twenty launchers started in the same instant on one machine, as a user who double-clicks in a
// hurry or a script might: the start-up check can't part launchers that have not written their
// status yet, so several reach the same installation at once. None may corrupt it, and none may
// fail for another's sake.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/hub.h"
#include "platform/named_objects.h"
#include "tests/support/eventually.h"
#include "tests/reliability/update_fixture.h"
#include "tests/support/scoped_env.h"
#include "update/installation_lock.h"

namespace reliability {
namespace {

using Behaviour = testing_support::HttpServer::Behaviour;
using namespace std::chrono_literals;
using testing_support::ScopedEnv;

constexpr int kLaunchers = 20;

class ConcurrentLaunchersTest : public UpdateFixture {};

TEST_F(ConcurrentLaunchersTest, TwentyAtOnceLeaveEveryFileOldOrNewAndTheNextRunCompletes) {
  const Files old = release("a", 60, 96 * 1024);
  const Files fresh = release("b", 60, 96 * 1024);
  prepare(old, fresh);
  // Slow enough that the launchers are still writing the same files when the channel parts them.
  for (const auto& [path, content] : fresh) server.on("/r/" + path, Behaviour::paced(32 * 1024, 20ms));

  std::mutex mutex;
  std::condition_variable gate;
  bool go = false;
  std::vector<platform::ProcessResult> runs(kLaunchers);
  std::vector<std::thread> starters;
  for (int i = 0; i < kLaunchers; ++i) {
    starters.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        gate.wait(lock, [&] { return go; });
      }
      runs[i] = runLauncher();
    });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
  }
  gate.notify_all();
  for (std::thread& t : starters) t.join();

  // Each ended by itself: it updated, found the update done by an earlier one, or stepped aside
  // for the launcher the channel kept. None of them has a failure to report.
  for (int i = 0; i < kLaunchers; ++i) {
    SCOPED_TRACE("launcher " + std::to_string(i + 1));
    EXPECT_TRUE(runs[i].started);
    EXPECT_EQ(runs[i].exitCode, 0);
    EXPECT_EQ(boxesOf(runs[i]), std::vector<std::string>{}) << runs[i].output;
  }
  expectOldOrNew();

  const auto next = runLauncher();
  EXPECT_EQ(next.exitCode, 0);
  EXPECT_EQ(boxesOf(next), std::vector<std::string>{}) << next.output;
  expectUpdated();
  expectNoPartials();
}

// What parts launchers that passed the start-up check together: the first to reach its first write
// holds the installation, and the others wait for it before they touch anything, until it is
// done or the channel tells them to step aside.
TEST_F(ConcurrentLaunchersTest, ALauncherTouchesNothingWhileAnotherHoldsTheInstallation) {
  const Files old = release("a");
  prepare(old, changed(old, {"data/f3.pak", "maps/sea reef.dat"}));
  // The test plays the launcher that got there first.
  platform::NamedMutex first;
  ASSERT_TRUE(first.openOrCreate(update::installationLockName(d.path(), channels)));
  ASSERT_TRUE(first.lock());
  // However slowly this machine brings the channel to it, the second launcher is still waiting.
  ScopedEnv wait("BRANNOCK_INSTALLATION_WAIT_SECONDS", "3600");
  platform::ProcessResult run;
  std::thread second([&] { run = runLauncher(); });

  // Once the second launcher's status is in the channel, a client shows up; the launcher's next
  // tick (up to a second later, ages for a run that would go ahead) makes it step aside.
  ipc::ChannelHub hub(channels);
  const bool active = testing_support::eventually([&] { return !hub.readChannel(ipc::ProcessRole::Launcher).empty(); });
  EXPECT_TRUE(active) << "the second launcher writes its status";
  EXPECT_TRUE(hub.writeChannel(ipc::ProcessRole::Client, "{\"pid\": 1, \"time\": 1}"));
  second.join();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
  EXPECT_EQ(server.requests().size(), 0u) << "the second launcher went on while the installation was taken";
  expectUnchanged();

  // Let go, the installation is free for the next launcher.
  first.unlock();
  const auto next = runLauncher();
  EXPECT_EQ(next.exitCode, 0);
  EXPECT_EQ(boxesOf(next), std::vector<std::string>{}) << next.output;
  expectUpdated();
}

// A program that takes the installation and never lets go (on Windows any local user can: the
// lock lies in the machine-wide name space), with no channel to part it from the launcher: the
// launcher gives up after its wait with the version check's box, touching nothing, and never
// hangs. The test process is that other program.
TEST_F(ConcurrentLaunchersTest, AnInstallationNeverLetGoEndsInTheVersionCheckBoxNotAHang) {
  const Files old = release("a");
  prepare(old, changed(old, {"data/f3.pak"}));
  platform::NamedMutex squatter;
  ASSERT_TRUE(squatter.openOrCreate(update::installationLockName(d.path(), channels)));
  ASSERT_TRUE(squatter.lock());
  ScopedEnv wait("BRANNOCK_INSTALLATION_WAIT_SECONDS", "2");
  const auto run = runLauncher(90000);
  EXPECT_EQ(run.exitCode, 0) << "-1: still waiting when the test gave up on it";
  EXPECT_EQ(boxesOf(run), std::vector<std::string>{kVersionCheckBox}) << run.output;
  EXPECT_EQ(server.requests().size(), 0u);
  expectUnchanged();
  squatter.unlock();
}

}  // namespace
}  // namespace reliability
