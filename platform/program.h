// Process-wide services of a windowed program: the settings made first thing at start, COM for its
// window thread, and the crash filter that turns a fatal fault into a dump file and a quiet exit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Made by the program's entry point before anything else runs. Windows: DLLs are loaded from the
// system folder only (SetDefaultDllDirectories), never from the executable's or the current
// directory, where a planted DLL could wait. Elsewhere: SIGPIPE is ignored, so that a write to a
// pipe whose reader has gone (stderr of a closed terminal or log reader) fails instead of ending
// the process.
void prepareProcess();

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

// Formats the dump file's name (a path relative to the current directory) into `buffer`. Called
// inside a signal handler elsewhere than Windows: it must be async-signal-safe (no allocation, no
// stdio, no locale).
using CrashDumpNamer = void (*)(const LocalTime& time, std::uint32_t pid, char* buffer, std::size_t size);

// From now on a fatal fault on any thread writes a dump file named by `namer` in the current
// directory and ends the process with exit code 0 at once. Windows: the unhandled-exception filter
// and the C++ terminate handler (an exception nobody caught, a thread that could not be made)
// write a normal minidump through dbghelp.dll, loaded from the system folder now. Elsewhere: the
// fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, so std::terminate too) write a text
// dump (signal, fault address, backtrace) from an async-signal-safe handler that runs on an
// alternate stack.
//
// The dump is created new, never through an existing file or link: when the name is taken, the
// name with "-1" to "-99" before ".dmp" is tried. When no file can be created, the system's own
// handling takes over.
void installCrashFilter(CrashDumpNamer namer);

// Gives the calling thread what the crash filter needs to run on it when the thread's own stack
// is exhausted: an alternate signal stack elsewhere than Windows, a stack guarantee on Windows.
// The process's first thread gets one from installCrashFilter; every other thread should hold one
// for its life (the first line of its thread function).
class ThreadSignalStack {
 public:
  ThreadSignalStack();
  ~ThreadSignalStack();
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* m_stack = nullptr;
  std::size_t m_size = 0;
};

}  // namespace platform
