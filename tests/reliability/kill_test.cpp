// The launcher killed (SIGKILL, TerminateProcess) at random moments of a large update: whatever
// the moment, the installation is the old release file for file, or a switch under way that the
// next start completes, and the first run after the last kill completes the update.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "tests/reliability/update_fixture.h"

namespace reliability {
namespace {

using Behaviour = testing_support::HttpServer::Behaviour;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kKills = 20;
constexpr int kFiles = 200;
constexpr std::size_t kFileSize = 150 * 1024;  // 29 MiB in all, below the installer threshold

class KillTest : public UpdateFixture {
 protected:
  // One whole run first: how long an update lasts sets the span the kills are drawn from.
  void runWhole(std::chrono::milliseconds& span, std::string& output) {
    const auto started = Clock::now();
    const auto whole = runLauncher();
    span = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    output = whole.output;
    ASSERT_EQ(whole.exitCode, 0);
    ASSERT_EQ(boxesOf(whole), std::vector<std::string>{}) << whole.output;
    expectUpdated();
  }

  // Kill moments within `span`, repeatable with the seed printed.
  std::uniform_int_distribution<int> moments(std::chrono::milliseconds span, std::mt19937& random) {
    const std::string given = platform::environmentVariable("BRANNOCK_KILL_SEED");
    const std::uint32_t seed = given.empty() ? std::random_device{}() : static_cast<std::uint32_t>(std::stoul(given));
    std::cout << "kill seed " << seed << " (BRANNOCK_KILL_SEED=" << seed << " repeats it); an update takes "
              << span.count() << " ms\n";
    RecordProperty("kill_seed", std::to_string(seed));
    random.seed(seed);
    return std::uniform_int_distribution<int>(0, static_cast<int>(span.count()));
  }
};

TEST_F(KillTest, KilledAtRandomMomentsEveryFileIsOldOrNewAndTheNextRunCompletes) {
  const Files old = release("a", kFiles, kFileSize);
  const Files fresh = release("b", kFiles, kFileSize);
  prepare(old, fresh);
  // Each file comes in pieces with pauses between them, so that most kills land in a transfer.
  for (const auto& [path, content] : fresh) server.on("/r/" + path, Behaviour::paced(80 * 1024, 8ms));

  std::chrono::milliseconds span{};
  std::string output;
  runWhole(span, output);
  if (HasFatalFailure()) return;
  std::mt19937 random;
  auto moment = moments(span, random);

  int killed = 0, midTransfer = 0, midSwitch = 0;
  std::vector<std::string> partials;
  Files now = installed();
  for (int i = 0; i < kKills; ++i) {
    // A finished update starts over from the old release, so that every kill meets one under way.
    if (isUpdated(now)) install(old);
    const int after = moment(random);
    SCOPED_TRACE("run " + std::to_string(i + 1) + ", killed after " + std::to_string(after) + " ms");
    const auto run = runLauncher(after);
    if (run.exitCode == -1) {
      ++killed;
    } else {
      // It ended by itself before the moment came: then as any run does.
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(boxesOf(run), std::vector<std::string>{}) << run.output;
    }
    now = installed();
    expectOldOrNew(now);
    // Between the two releases only while a switch is under way: its journal is there, and the
    // next start completes it before anything else.
    if (now != before && !isUpdated(now)) {
      EXPECT_TRUE(switchUnderWay()) << "a mix of the two releases without a journal";
      ++midSwitch;
    }
    // A new partial download left behind: the kill came in the middle of a transfer.
    const auto left = testing_support::partialFilesBelow(d.path());
    if (!left.empty() && left != partials) ++midTransfer;
    partials = left;
  }
  std::cout << killed << " of " << kKills << " runs were killed, " << midTransfer
            << " of them in the middle of a transfer, " << midSwitch << " in the middle of the switch\n";

  // The first run after the last kill completes the update, and no partial download outlives it.
  const auto last = runLauncher();
  EXPECT_EQ(last.exitCode, 0);
  EXPECT_EQ(boxesOf(last), std::vector<std::string>{}) << last.output;
  expectUpdated();
  expectNoPartials();
  expectNoSwitchLeftovers();
}

// A pack built from its installed copy and ranges of the new one: killed while it is built, the
// installed pack is the old one (the new one grows in a hidden partial file), and the next run
// finishes it.
TEST_F(KillTest, KilledWhileAPackIsBuiltFromItsInstalledCopyItIsOldOrNew) {
  constexpr std::size_t kPack = 24u << 20;
  Files old = release("a", 30, 64);
  std::string pack(kPack, '\0');
  std::mt19937_64 words(7);
  for (std::size_t i = 0; i < kPack; i += 8) {
    const std::uint64_t word = words();
    for (std::size_t j = 0; j < 8; ++j) pack[i + j] = static_cast<char>(word >> (8 * j));
  }
  old["pack.bin"] = pack;
  Files fresh = old;
  fresh["pack.bin"] = pack.substr(0, kPack / 2) + std::string(2u << 20, 'n') + pack.substr(kPack / 2);
  prepare(old, fresh);
  publishChunkIndex("pack.bin");
  if (HasFatalFailure()) return;
  // The ranges come in pieces with pauses between them: the kills land while the pack is built.
  server.setRanges(testing_support::HttpServer::Ranges::honoured);
  server.on("/r/pack.bin", Behaviour::paced(64 * 1024, 8ms));

  std::chrono::milliseconds span{};
  std::string output;
  runWhole(span, output);
  if (HasFatalFailure()) return;
  // The pack was built from ranges, not fetched whole.
  int ranged = 0;
  for (const auto& request : server.requests()) {
    if (request.target.rfind("/r/pack.bin?", 0) == 0 && !request.header("Range").empty()) ++ranged;
  }
  ASSERT_EQ(ranged, 1) << output;

  std::mt19937 random;
  auto moment = moments(span, random);
  for (int i = 0; i < 8; ++i) {
    install(old);
    const int after = moment(random);
    SCOPED_TRACE("killed after " + std::to_string(after) + " ms");
    runLauncher(after);
    const Files now = installed();
    expectOldOrNew(now);
    if (now != before && !isUpdated(now)) {
      EXPECT_TRUE(switchUnderWay()) << "a mix of the two releases without a journal";
    }
  }
  const auto last = runLauncher();
  EXPECT_EQ(last.exitCode, 0);
  EXPECT_EQ(boxesOf(last), std::vector<std::string>{}) << last.output;
  expectUpdated();
  expectNoPartials();
  expectNoSwitchLeftovers();
}

}  // namespace
}  // namespace reliability
