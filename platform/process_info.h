// Facts about the running process and its clock, and its immediate end.
#pragma once

#include <cstdint>

namespace platform {

// The process identifier (GetCurrentProcessId, getpid).
std::uint32_t currentProcessId();

// The calling thread's identifier (GetCurrentThreadId, gettid), zero-extended.
std::uint64_t currentThreadId();

// Whole seconds of the high-resolution counter: QueryPerformanceCounter divided by
// QueryPerformanceFrequency on Windows, CLOCK_MONOTONIC elsewhere.
std::int64_t performanceCounterSeconds();

// Ends the process at once with `code` (ExitProcess, _exit): other threads stop where they are.
// Buffered standard streams are flushed first.
[[noreturn]] void exitProcess(int code);

}  // namespace platform
