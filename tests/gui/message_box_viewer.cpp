// Shows a message box the way the launcher shows its errors, from a worker thread with no owner,
// and ends with exit code 0 once it is closed.
//   message_box_viewer TEXT TITLE
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kit/unattended.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  if (args.size() != 3) {
    std::fprintf(stderr, "usage: message_box_viewer TEXT TITLE\n");
    return 2;
  }
  std::thread worker([&args] { kit::MessageBoxUI(args[1], args[2]); });
  worker.join();
  std::printf("message_box_viewer: closed\n");
  return 0;
}
