// Process-wide services of a windowed program: COM for its window thread, and the crash filter
// that turns a fatal fault into a dump file and a quiet exit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// COM for the calling thread (CoInitialize); false when the system refuses. Nothing to do
// elsewhere than Windows: true.
bool initializeCom();
void uninitializeCom();

struct LocalTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Formats the dump file's name (a path relative to the current directory) into `buffer`.
using CrashDumpNamer = void (*)(const LocalTime& time, std::uint32_t pid, char* buffer, std::size_t size);

// From now on a fatal fault on any thread writes a dump file named by `namer` in the current
// directory and ends the process with exit code 0 at once. Windows: the unhandled-exception filter
// writes a normal minidump. Elsewhere: the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT)
// write a text dump (signal, fault address, backtrace). When the file can't be created, the
// system's own handling takes over.
void installCrashFilter(CrashDumpNamer namer);

}  // namespace platform
