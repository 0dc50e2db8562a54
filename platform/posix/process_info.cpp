/*
 * Thin wrappers over system calls for process identity, monotonic time and immediate exit.
 */
#include "platform/process_info.h"

#include "platform/posix/named_objects_exit.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(getpid()); }

std::uint64_t currentThreadId() { return static_cast<std::uint32_t>(gettid()); }

std::int64_t performanceCounterSeconds() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec);
}

void exitProcess(int code) {
  // _exit runs no atexit handlers or static destructors, so this release and the flush must come
  // before it.
  releaseNamedObjectsAtExit();
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace platform
