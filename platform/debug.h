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
// line on. Control characters in it (line breaks but a final one, carriage returns, tabs, escape
// and the other bytes below 0x20, 0x7f, and the C1 controls U+0080 to U+009F) are written out as
// \n, \r, \t or \xNN, so that text from outside can neither start a line of its own nor steer a
// terminal; other UTF-8 text passes unchanged. Safe to call from any thread.
void debugLine(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
