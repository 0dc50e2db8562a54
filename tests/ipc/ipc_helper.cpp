// Another process of the family, for the channel tests. The test starts it with a task and talks
// to it line by line:
//   register <base>     registers, says "registered <thread> <slot>"; then "leave" ends the process
//                       without closing, anything else closes ("closed") and ends
//   hold-read <base>    begins a read, says "reading", ends it at the next line, says "done"
//   hold-write <base>   begins a write (mutex held), says "writing", writes "held" at the next line
//   write <base> <text> one write; says "written" (exit 0) or "failed" (exit 1)
//   read <base>         one read; says "text:<message>"
//   launcher <suffix>   starts as the launcher does in channel namespace <suffix>: hub, role 1, start-up
//                       check; says "proceeded <thread>" and keeps its heartbeat going until its
//                       input ends
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "ipc/channel.h"
#include "ipc/hub.h"
#include "platform/env.h"
#include "platform/process_info.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string nextLine() {
  std::string line;
  if (!std::getline(std::cin, line)) return {};
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string thread() { return std::to_string(platform::currentThreadId()); }

int usage() {
  std::fprintf(stderr, "usage: brannock-ipc-helper register|hold-read|hold-write|write|read|launcher ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string task = argv[1];
  const std::string name = argv[2];

  if (task == "launcher") {
    platform::setEnvironmentVariable(ipc::kChannelNamespaceVariable, name);
    ipc::ChannelHub& hub = ipc::ChannelHub::instance();
    hub.setOwnRole(ipc::ProcessRole::Launcher);
    ipc::startupCheck();
    say("proceeded " + thread());
    nextLine();
    platform::exitProcess(0);  // as the launcher ends: the hub is never closed
  }

  ipc::SharedChannel channel(name, ipc::SharedChannel::kDataSize);
  if (task == "write" && argc == 4) {
    const bool ok = channel.writeMessage(argv[3]);
    say(ok ? "written" : "failed");
    return ok ? 0 : 1;
  }
  if (task == "read") {
    say("text:" + channel.readMessage());
    return 0;
  }
  if (!channel.open()) {
    say("failed");
    return 1;
  }
  if (task == "register") {
    say("registered " + thread() + " " + std::to_string(channel.slotPosition()));
    if (nextLine() == "leave") platform::exitProcess(0);
    channel.close();
    say("closed");
    return 0;
  }
  if (task == "hold-read") {
    channel.beginRead();
    say("reading");
    nextLine();
    channel.endRead();
    say("done");
    return 0;
  }
  if (task == "hold-write") {
    char* area = channel.beginWrite();
    if (!area) {
      say("failed");
      return 1;
    }
    say("writing");
    nextLine();
    std::memcpy(area, "held", 5);
    channel.endWrite();
    say("done");
    return 0;
  }
  return usage();
}
