#include "platform/debug.h"

#include <cstdio>

namespace platform {

// stderr is unbuffered, so a line written in one call is not torn by another thread's line.
void writeDebugOutput(const char* line) { std::fputs(line, stderr); }

}  // namespace platform
