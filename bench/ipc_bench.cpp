// Times the family channel on an idle channel of its own: one status write followed by one read
// (each a fresh registration, as every channel operation is), and one heartbeat tick of a
// launcher whose channels are quiet. Prints the medians.
// usage: brannock-bench-ipc [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/channel.h"
#include "ipc/heartbeat.h"
#include "ipc/hub.h"
#include "ipc/status.h"
#include "platform/process_info.h"

namespace {

template <typename Step>
double medianMicroseconds(int rounds, Step step) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!step()) return -1;
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
  return times[static_cast<std::size_t>(rounds / 2)];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (rounds < 1) return 2;
  const std::string suffix = "_bench" + std::to_string(platform::currentProcessId());

  // Held open for the whole run, as the hub holds the family's channels.
  ipc::SharedChannel channel("Global\\KvBench" + suffix, ipc::SharedChannel::kDataSize);
  if (!channel.open()) return 1;
  const std::string status = ipc::statusMessage(ipc::currentProcessStamp());
  const double roundTrip =
      medianMicroseconds(rounds, [&] { return channel.writeMessage(status) && channel.readMessage() == status; });

  ipc::ChannelHub hub(suffix);
  hub.setOwnRole(ipc::ProcessRole::Launcher);
  const double tick = medianMicroseconds(rounds, [&] {
    ipc::heartbeatTick(hub, ipc::currentProcessStamp());
    return true;
  });
  if (roundTrip < 0) return 1;
  std::printf("channel write+read round trip: median %.1f us over %d rounds\n", roundTrip, rounds);
  std::printf("heartbeat tick (3 empty member channels, own status refreshed): median %.1f us over %d rounds\n", tick,
              rounds);
  return 0;
}
