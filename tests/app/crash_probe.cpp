// Faults on purpose with the launcher's crash filter installed, in the directory it is given.
#include <filesystem>

#include "app/crash_dump.h"
#include "platform/program.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::filesystem::current_path(argv[1]);
  platform::installCrashFilter(&crashDumpName);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 3;
}
