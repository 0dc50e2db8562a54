/*
 * Passes text to an attached debugger, adding no line break.
 */
#include "platform/debug.h"
#include "platform/win/win32.h"

namespace platform {

void writeDebugOutput(const char* line) { OutputDebugStringW(win::widen(line).c_str()); }

}  // namespace platform
