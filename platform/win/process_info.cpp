/*
 * Wraps Windows calls for process and thread ids, a whole-second counter and process exit.
 */
#include "platform/process_info.h"

#include "platform/win/win32.h"  // before any other system header

#include <cstdio>

namespace platform {

std::uint32_t currentProcessId() { return GetCurrentProcessId(); }

std::uint64_t currentThreadId() { return GetCurrentThreadId(); }

std::int64_t performanceCounterSeconds() {
  LARGE_INTEGER counter, frequency;
  if (!QueryPerformanceCounter(&counter) || !QueryPerformanceFrequency(&frequency) || frequency.QuadPart == 0) {
    return 0;
  }
  // Division drops the fraction: 25,000,000 ticks at 10,000,000 per second give 2.
  return counter.QuadPart / frequency.QuadPart;
}

void exitProcess(int code) {
  // ExitProcess does not flush C streams, so buffered output would be lost.
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace platform
