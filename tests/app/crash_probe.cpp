// Crashes on purpose with the launcher's crash filter installed, in the directory it is given:
//   crash_probe <dir>                 a fault on the first thread
//   crash_probe <dir> terminate       an exception nobody catches, thrown on a worker thread
//   crash_probe <dir> overflow        a worker thread runs out of stack
//   crash_probe <dir> plant <target>  first plants links (or copies) to <target> under the dump
//                                     names of this second and the next few, then faults
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/crash_dump.h"
#include "platform/process_info.h"
#include "platform/program.h"

namespace {
// Sanitizer builds must let the fault happen instead of reporting the store themselves.
__attribute__((no_sanitize("undefined"))) void fault() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

// Deep enough for any stack a thread gets; each frame keeps its array alive across the call.
__attribute__((noinline, no_sanitize("address", "undefined"))) int descend(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth > 1000000) return frame[0];
  return descend(depth + 1) + frame[0];
}

void plant(const std::string& target) {
  const std::time_t now = std::time(nullptr);
  for (int ahead = 0; ahead < 5; ++ahead) {
    const std::time_t when = now + ahead;
    const std::tm local = *std::localtime(&when);  // the probe's only thread
    const platform::LocalTime time{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                   local.tm_hour,        local.tm_min,     local.tm_sec};
    char name[128];
    crashDumpName(time, platform::currentProcessId(), name, sizeof name);
    std::error_code error;
    std::filesystem::create_symlink(target, name, error);
    // Where links need privileges, an ordinary file of that name must be left alone just as well.
    if (error) std::filesystem::copy_file(target, name, error);
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::filesystem::current_path(argv[1]);
  platform::installCrashFilter(&crashDumpName);
  const std::string mode = argc > 2 ? argv[2] : "fault";
  if (mode == "terminate") {
    std::thread([] {
      platform::ThreadSignalStack stack;
      throw std::runtime_error("nobody catches this");
    }).join();
  } else if (mode == "overflow") {
    std::thread([] {
      platform::ThreadSignalStack stack;
      descend(0);
    }).join();
  } else if (mode == "plant" && argc > 3) {
    plant(argv[3]);
  }
  fault();
  return 3;
}
