// Diagnostic lines. They go to the system debugger channel on Windows and to standard error
// elsewhere; tests and tools may redirect them.
#pragma once

namespace platform {

// Receives one formatted line (the caller's "\n" included).
using DebugSink = void (*)(const char* line);

// Replaces the destination of debugLine and returns the previous one; nullptr restores the
// system's debugger output.
DebugSink setDebugSink(DebugSink sink);

// Where lines go when no sink is set.
void writeDebugOutput(const char* line);

}  // namespace platform

// Formats like printf into 1,024 bytes (longer lines are cut, always terminated) and passes the
// line on. Safe to call from any thread.
void debugLine(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
