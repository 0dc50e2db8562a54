// Faults on purpose with the launcher's crash filter installed, in the directory it is given.
#include <filesystem>

#include "app/crash_dump.h"
#include "platform/program.h"

namespace {
// Sanitizer builds must let the fault happen instead of reporting the store themselves.
__attribute__((no_sanitize("undefined"))) void fault() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::filesystem::current_path(argv[1]);
  platform::installCrashFilter(&crashDumpName);
  fault();
  return 3;
}
