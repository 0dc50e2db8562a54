/*
 * Tests a hub that keeps one shared text channel per process role, and the heartbeat tick and
 * start-up check that work through it. Hubs get fresh name suffixes, which keep their channels
 * apart, and a second SharedChannel on the same name shows the state from outside. Window
 * notifications go to a WindowLog through the function given to setWindow. The heartbeat tests
 * call heartbeatTick directly and then compare channel texts and notification counts.
 */
#include "ipc/hub.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/heartbeat.h"
#include "platform/process_info.h"
#include "tests/ipc/support.h"

namespace {

using ipc_testing::registrations;
using ipc_testing::uniqueSuffix;

// Ascending, channels 1 to 4; the start-up test compares roles by number and relies on that.
constexpr std::int64_t kAllRoles[] = {ipc::ProcessRole::Launcher, ipc::ProcessRole::Client,
                                      ipc::ProcessRole::GameLoader, ipc::ProcessRole::Game};

// Counts what the hub sends to its window.
struct WindowLog {
  // Guards messages, because notifyWindow may run the sender on another thread than the one that
  // counts.
  std::mutex mutex;
  std::vector<std::tuple<unsigned, std::uintptr_t, std::intptr_t>> messages;

  // The function holds a plain pointer to this log, so the log must stay alive and in place while
  // a hub may still call it.
  ipc::ChannelHub::WindowSend sender() {
    return [this](unsigned message, std::uintptr_t w, std::intptr_t l) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.emplace_back(message, w, l);
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }
};

// The suffix goes unchanged at the end: Game with _x1 gives KvVennic_x1. Numbers outside the four
// roles give an empty name.
TEST(ChannelBaseName, NamesTheFourRolesInTheGlobalNameSpace) {
  EXPECT_EQ(ipc::channelBaseName(ipc::ProcessRole::Launcher, ""), "Global\\KvBrannock");
  EXPECT_EQ(ipc::channelBaseName(ipc::ProcessRole::Client, ""), "Global\\KvTessel");
  EXPECT_EQ(ipc::channelBaseName(ipc::ProcessRole::GameLoader, ""), "Global\\KvMarrow");
  EXPECT_EQ(ipc::channelBaseName(ipc::ProcessRole::Game, "_x1"), "Global\\KvVennic_x1");
  for (std::int64_t role : {0, 5, -1}) EXPECT_EQ(ipc::channelBaseName(role, ""), "") << role;
}

// The hub registers itself when it is made, before any role is set, so a second record on the same
// name counts two registrations.
TEST(ChannelHub, HoldsOneRegistrationInEachChannel) {
  const std::string suffix = uniqueSuffix();
  ipc::ChannelHub hub(suffix);
  EXPECT_EQ(hub.ownRole(), ipc::ProcessRole::None);
  for (std::int64_t role : kAllRoles) {
    ASSERT_TRUE(hub.hasChannel(role)) << role;
    ipc::SharedChannel look(ipc::channelBaseName(role, suffix), ipc::SharedChannel::kDataSize);
    ASSERT_TRUE(look.open());
    EXPECT_EQ(registrations(look), 2) << "the hub's and this look's";
  }
}

TEST(ChannelHub, ReadsAndWritesEachRolesChannel) {
  const std::string suffix = uniqueSuffix();
  ipc::ChannelHub hub(suffix);
  for (std::int64_t role : kAllRoles) {
    SCOPED_TRACE(role);
    EXPECT_EQ(hub.readChannel(role), "");
    ASSERT_TRUE(hub.writeChannel(role, "role " + std::to_string(role)));
    EXPECT_EQ(hub.readChannel(role), "role " + std::to_string(role));
    // The same channel as any other member sees it.
    EXPECT_EQ(ipc::SharedChannel(ipc::channelBaseName(role, suffix), ipc::SharedChannel::kDataSize).readMessage(),
              "role " + std::to_string(role));
    ASSERT_TRUE(hub.writeChannel(role, ""));
    EXPECT_EQ(hub.readChannel(role), "");
  }
}

TEST(ChannelHub, RoleWithoutChannelOnlyFailsItsOwnCalls) {
  // A lost channel costs its role; the window is never told to end the run on its account.
  ipc::ChannelHub hub(uniqueSuffix());
  WindowLog window;
  hub.setWindow(window.sender());
  for (std::int64_t role : {0, 5, -1}) {
    SCOPED_TRACE(role);
    const std::size_t before = window.count();
    EXPECT_EQ(hub.readChannel(role), "");
    EXPECT_FALSE(hub.writeChannel(role, "x"));
    EXPECT_EQ(window.count(), before);
  }
}

TEST(ChannelHub, ChannelThatCannotOpenGetsNoEntry) {
  // The loader's channel has no free slot when the hub is made.
  const std::string suffix = uniqueSuffix();
  // These records stay open and hold one slot each, kSlotCount in all, so the hub made next finds
  // none for itself.
  std::vector<std::unique_ptr<ipc::SharedChannel>> full;
  for (int i = 0; i < ipc::SharedChannel::kSlotCount; ++i) {
    full.push_back(std::make_unique<ipc::SharedChannel>(ipc::channelBaseName(ipc::ProcessRole::GameLoader, suffix),
                                                        ipc::SharedChannel::kDataSize));
    ASSERT_TRUE(full.back()->open());
  }
  ipc::ChannelHub hub(suffix);
  EXPECT_FALSE(hub.hasChannel(ipc::ProcessRole::GameLoader));
  EXPECT_TRUE(hub.hasChannel(ipc::ProcessRole::Launcher));
  EXPECT_TRUE(hub.hasChannel(ipc::ProcessRole::Game));

  full.clear();  // free slots now do not give the hub an entry afterwards
  WindowLog window;
  hub.setWindow(window.sender());
  EXPECT_EQ(hub.readChannel(ipc::ProcessRole::GameLoader), "");
  EXPECT_FALSE(hub.writeChannel(ipc::ProcessRole::GameLoader, "x"));
  EXPECT_EQ(window.count(), 0u);
}

TEST(ChannelHub, NotifyReachesOnlyARegisteredWindow) {
  ipc::ChannelHub hub(uniqueSuffix());
  hub.notifyWindow();  // no window yet: nothing happens
  WindowLog window;
  hub.setWindow(window.sender());
  hub.notifyWindow();
  EXPECT_EQ(window.count(), 1u);
  hub.setWindow(nullptr);
  hub.notifyWindow();
  EXPECT_EQ(window.count(), 1u);
}

// How many of the 2000 notifications meet a registered window depends on timing, so no total is
// checked. The calls must merely get through without a crash or deadlock and leave the hub
// working.
TEST(ChannelHub, WindowMayRegisterWhileNotificationsRun) {
  ipc::ChannelHub hub(uniqueSuffix());
  WindowLog window;
  std::thread notifier([&] {
    for (int i = 0; i < 2000; ++i) hub.notifyWindow();
  });
  for (int i = 0; i < 200; ++i) {
    hub.setWindow(window.sender());
    hub.setWindow(nullptr);
  }
  notifier.join();
  hub.setWindow(window.sender());
  // Read after the join, when no other thread can add to the log and one call must add exactly one
  // message.
  const std::size_t before = window.count();
  hub.notifyWindow();
  EXPECT_EQ(window.count(), before + 1);
}

// --- heartbeat ---------------------------------------------------------------------------

const ipc::ProcessStamp kNow{4321, 98765};
// Compared as exact text, so the order of the fields and the space after the comma count too.
const std::string kOwnStatus = "{\"pid\":4321, \"time\":98765}";

TEST(Heartbeat, TickHandlesWhatTheChannelsHold) {
  struct Case {
    const char* name;
    std::int64_t role;
    std::string before[4];  // channels 1 to 4 before the tick
    std::string after[4];   // and after it
    std::size_t notifications;
    bool held = false;
  };
  const std::string foreign = "{\"pid\":777, \"time\":5}";
  // A launcher overwrites text in its own channel that is no usable status, but leaves another
  // process's status and notifies once. Only the low 32 bits of a positive pid count here:
  // 4294971617 is 4294967296 + 4321 and passes as ours, while 4294967296 itself is treated like
  // pid 0. Text in any of channels 2 to 4 makes it empty those, write its status even over another
  // launcher's, and notify once however many were busy. Role 2 leaves channel 3 alone.
  const Case cases[] = {
      {"empty channel gets the status", 1, {"", "", "", ""}, {kOwnStatus, "", "", ""}, 0},
      {"own status is refreshed", 1, {"{\"pid\":4321, \"time\":5}", "", "", ""}, {kOwnStatus, "", "", ""}, 0},
      {"status of another launcher stays", 1, {foreign, "", "", ""}, {foreign, "", "", ""}, 1},
      {"negative pid is another's",
       1,
       {"{\"pid\":-1, \"time\":5}", "", "", ""},
       {"{\"pid\":-1, \"time\":5}", "", "", ""},
       1},
      {"pid whose low 32 bits are ours",
       1,
       {"{\"pid\":4294971617, \"time\":5}", "", "", ""},
       {kOwnStatus, "", "", ""},
       0},
      {"not JSON", 1, {"hello", "", "", ""}, {kOwnStatus, "", "", ""}, 0},
      {"JSON array", 1, {"[4321, 5]", "", "", ""}, {kOwnStatus, "", "", ""}, 0},
      {"no time", 1, {"{\"pid\":777}", "", "", ""}, {kOwnStatus, "", "", ""}, 0},
      {"pid 0", 1, {"{\"pid\":0, \"time\":5}", "", "", ""}, {kOwnStatus, "", "", ""}, 0},
      {"pid as a fraction", 1, {"{\"pid\":777.0, \"time\":5}", "", "", ""}, {kOwnStatus, "", "", ""}, 0},
      {"pid as a string", 1, {"{\"pid\":\"777\", \"time\":5}", "", "", ""}, {kOwnStatus, "", "", ""}, 0},
      {"pid whose low 32 bits are 0", 1, {"{\"pid\":4294967296, \"time\":5}", "", "", ""}, {kOwnStatus, "", "", ""}, 0},
      {"pid beyond 64 bits",
       1,
       {"{\"pid\":18446744073709551615, \"time\":5}", "", "", ""},
       {kOwnStatus, "", "", ""},
       0},
      {"client active", 1, {"", "busy", "", ""}, {kOwnStatus, "", "", ""}, 1},
      {"client active over another launcher", 1, {foreign, "busy", "x", "y"}, {kOwnStatus, "", "", ""}, 1},
      {"loader active", 1, {"", "", "busy", ""}, {kOwnStatus, "", "", ""}, 1},
      {"game active", 1, {"", "", "", "busy"}, {kOwnStatus, "", "", ""}, 1},
      {"role not set yet", 0, {"hello", "busy", "", ""}, {"hello", "busy", "", ""}, 0},
      {"held until the start-up check passed", 1, {"", "busy", "", ""}, {"", "busy", "", ""}, 0, true},
      {"another role watches only its own channel", 2, {"", "[]", "busy", ""}, {"", kOwnStatus, "busy", ""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ipc::ChannelHub hub(uniqueSuffix());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(hub.writeChannel(i + 1, c.before[i]));
    hub.setOwnRole(c.role);
    hub.holdHeartbeat(c.held);
    WindowLog window;
    hub.setWindow(window.sender());
    // Called on this thread with a fixed stamp, so the text written can be compared with
    // kOwnStatus.
    ipc::heartbeatTick(hub, kNow);
    EXPECT_EQ(window.count(), c.notifications);
    // The log is declared after the hub and destroyed before it, so the hub has to let go of it
    // first.
    hub.setWindow(nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(hub.readChannel(i + 1), c.after[i]) << "channel " << i + 1;
  }
}

// Reads the status back through the parser instead of comparing text, because process id and time
// differ from run to run.
TEST(Heartbeat, StatusNamesThisProcess) {
  ipc::ChannelHub hub(uniqueSuffix());
  hub.setOwnRole(ipc::ProcessRole::Launcher);
  ipc::heartbeatTick(hub, ipc::currentProcessStamp());
  const ipc::StatusFields status = ipc::parseStatusMessage(hub.readChannel(ipc::ProcessRole::Launcher));
  EXPECT_TRUE(status.isObject);
  EXPECT_EQ(status.pid, platform::currentProcessId());
}

// --- start-up check ------------------------------------------------------------------------

TEST(StartupCheck, PassesWhenEveryChannelIsEmpty) {
  ipc::ChannelHub hub(uniqueSuffix());
  hub.setOwnRole(ipc::ProcessRole::Launcher);
  EXPECT_TRUE(ipc::startupCheckPasses(hub));
}

TEST(StartupCheck, AnyActiveMemberEmptiesAllFour) {
  for (std::int64_t busy : kAllRoles) {
    SCOPED_TRACE(busy);
    ipc::ChannelHub hub(uniqueSuffix());
    hub.setOwnRole(ipc::ProcessRole::Launcher);
    // Fills the busy role's channel and those after it: for GameLoader, 3 and 4 hold text while 1
    // and 2 are empty. For Launcher all four do, so text in the launcher's own channel is covered
    // too.
    for (std::int64_t role : kAllRoles) ASSERT_TRUE(hub.writeChannel(role, role >= busy ? "busy" : ""));
    EXPECT_FALSE(ipc::startupCheckPasses(hub));
    for (std::int64_t role : kAllRoles) EXPECT_EQ(hub.readChannel(role), "") << role;
  }
}

}  // namespace

namespace {

// Leaving gives up the hub's slot and holds the heartbeat, which keeps a late tick from writing a
// status into a channel the hub has left.
TEST(ChannelHub, LeavingFreesItsRegistrationsAndHoldsTheHeartbeat) {
  const std::string suffix = uniqueSuffix();
  ipc::ChannelHub hub(suffix);
  hub.setOwnRole(ipc::ProcessRole::Launcher);
  // Opened before the hub leaves, so the count can be seen to drop from 2 to 1.
  ipc::SharedChannel look(ipc::channelBaseName(ipc::ProcessRole::Launcher, suffix), ipc::SharedChannel::kDataSize);
  ASSERT_TRUE(look.open());
  ASSERT_EQ(registrations(look), 2) << "the hub's and this look's";

  hub.leaveChannels();
  EXPECT_EQ(registrations(look), 1) << "only this look is left";
  EXPECT_TRUE(hub.heartbeatHeld());
  ipc::heartbeatTick(hub, ipc::currentProcessStamp());
  EXPECT_EQ(look.readMessage(), "") << "a tick after leaving writes no status";
  EXPECT_TRUE(hub.writeChannel(ipc::ProcessRole::Launcher, "")) << "the channel itself still works";
}

}  // namespace
