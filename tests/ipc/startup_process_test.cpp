// The launcher's start-up in a process of its own: the real hub, heartbeat timer and process end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ipc/hub.h"
#include "ipc/status.h"
#include "tests/support/eventually.h"
#include "tests/ipc/child_process.h"
#include "tests/ipc/support.h"

namespace {

using ipc_testing::ChildProcess;
using ipc_testing::helperPath;
using ipc_testing::registrations;
using ipc_testing::uniqueSuffix;

constexpr std::int64_t kAllRoles[] = {ipc::ProcessRole::Launcher, ipc::ProcessRole::Client,
                                      ipc::ProcessRole::GameLoader, ipc::ProcessRole::Game};

// The four channels of a namespace, held open by the test so that they outlive the launcher.
struct Channels {
  explicit Channels(const std::string& suffix) {
    for (std::int64_t role : kAllRoles) {
      open[role - 1] =
          std::make_unique<ipc::SharedChannel>(ipc::channelBaseName(role, suffix), ipc::SharedChannel::kDataSize);
      EXPECT_TRUE(open[role - 1]->open());
    }
  }
  // The launcher ended without closing its hub, as it always does; a write reclaims its slots, and
  // with them the objects that its registrations left behind.
  ~Channels() {
    for (auto& channel : open) channel->writeMessage("");
  }
  ipc::SharedChannel& operator[](std::int64_t role) { return *open[role - 1]; }
  std::unique_ptr<ipc::SharedChannel> open[4];
};

TEST(LauncherStartup, AloneItProceedsAndKeepsItsStatusInItsChannel) {
  const std::string suffix = uniqueSuffix();
  Channels channels(suffix);
  ChildProcess launcher(helperPath(), {"launcher", suffix});
  ASSERT_TRUE(launcher.started());
  const std::string line = launcher.readLine();
  ASSERT_EQ(line.substr(0, 10), "proceeded ") << line;
  const std::uint64_t mainThread = std::stoull(line.substr(10));
  for (std::int64_t role : kAllRoles) {
    EXPECT_EQ(registrations(channels[role], mainThread), 1) << "channel " << role;
  }

  // The heartbeat starts with the hub; once the role is set its status appears. Polled, not timed:
  // the bound only keeps a broken timer from hanging the suite.
  ipc::StatusFields status;
  testing_support::eventually(
      [&] {
        status = ipc::parseStatusMessage(channels[ipc::ProcessRole::Launcher].readMessage());
        return status.pid == launcher.pid();
      },
      std::chrono::seconds(10));
  EXPECT_EQ(status.pid, launcher.pid());
  EXPECT_NE(status.time, 0u);
  launcher.closeInput();
  EXPECT_EQ(launcher.wait(), 0);
}

TEST(LauncherStartup, StepsAsideWhenAnyMemberIsActive) {
  for (std::int64_t busy : kAllRoles) {
    SCOPED_TRACE(busy);
    const std::string suffix = uniqueSuffix();
    Channels channels(suffix);
    ASSERT_TRUE(channels[busy].writeMessage("{\"pid\":777, \"time\":5}"));
    ChildProcess launcher(helperPath(), {"launcher", suffix});
    ASSERT_TRUE(launcher.started());
    EXPECT_EQ(launcher.readLine(), "") << "ended before going on";
    launcher.closeInput();  // one that went on all the same ends at the end of its input
    EXPECT_EQ(launcher.wait(), 0);
    for (std::int64_t role : kAllRoles) EXPECT_EQ(channels[role].readMessage(), "") << "channel " << role;
  }
}

}  // namespace
