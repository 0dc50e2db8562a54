#include "platform/debug.h"

#include <cstdio>
#include <string>

namespace platform {

// stderr is unbuffered, so a line written in one call is not torn by another thread's line. Each
// call is one record, as the system debugger's output is on Windows: a text without its own line
// end gets one, so that it never runs into the next line (unattended mode's lines share stderr).
void writeDebugOutput(const char* line) {
  std::string whole(line);
  if (whole.empty() || whole.back() != '\n') whole += '\n';
  std::fputs(whole.c_str(), stderr);
}

}  // namespace platform
