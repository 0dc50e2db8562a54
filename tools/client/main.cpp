// Tessel.exe, a stand-in of the game client in the form the launcher hands over to it:
//   <D>Tessel.exe <launcher's pid>-<launcher's uptime seconds>
// It takes the client's role in the family's channels for a while and notes each start in
// client-started.txt beside itself. BRANNOCK_CLIENT_STAY_MS sets how long it stays (3000 ms).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ipc/handoff.h"
#include "ipc/hub.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDefaultStayMs = 3000;
constexpr std::int64_t kRoles[] = {ipc::ProcessRole::Launcher, ipc::ProcessRole::Client, ipc::ProcessRole::GameLoader,
                                   ipc::ProcessRole::Game};

std::int64_t stayMilliseconds() {
  const std::string text = platform::environmentVariable("BRANNOCK_CLIENT_STAY_MS");
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return text.empty() || *end != '\0' || value < 0 ? kDefaultStayMs : value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "<pid>-<seconds>" as the hand-off check reads it: the digits after the first ".exe", from the
// first to the last.
std::string launcherStamp(const std::string& commandLine) {
  const std::string rest = commandLine.substr(commandLine.find(".exe") + 4);
  const std::size_t first = rest.find_first_of("0123456789");
  if (first == std::string::npos) return {};
  std::size_t last = rest.size();
  while (!isDigit(rest[last - 1])) --last;
  return rest.substr(first, last - first);
}

// Appends a block per start, so that a second start is seen beside the first.
void recordStart(const std::string& commandLine) {
  const fs::path directory = fs::u8path(platform::executablePath()).parent_path();
  std::error_code error;
  const std::string cwd = fs::current_path(error).u8string();
  std::ofstream record(directory / "client-started.txt", std::ios::binary | std::ios::app);
  record << "command-line: " << commandLine << "\n"
         << "pid: " << platform::currentProcessId() << "\n"
         << "launcher: " << launcherStamp(commandLine) << "\n"
         << "cwd: " << cwd << "\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string commandLine = platform::rawCommandLine(argc, argv);
  ipc::ChannelHub& hub = ipc::ChannelHub::instance();
  if (!ipc::clientAcceptsCommandLine(commandLine)) {
    // Not started by a launcher: leave the family as a launcher stepping aside does.
    for (std::int64_t role : kRoles) hub.writeChannel(role, "");
    platform::exitProcess(0);
  }
  recordStart(commandLine);
  hub.setOwnRole(ipc::ProcessRole::Client);
  hub.holdHeartbeat(false);  // from now on the heartbeat keeps the client's status in its channel

  std::this_thread::sleep_for(std::chrono::milliseconds(stayMilliseconds()));

  // Stopped first: a tick already running could write the status back after the channel was
  // emptied, and the next launcher would step aside for a client that is gone.
  hub.stopHeartbeat();
  hub.writeChannel(ipc::ProcessRole::Client, "");
  // As the family's programs end: the hub is never closed.
  platform::exitProcess(0);
}
