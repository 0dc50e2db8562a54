/*
 * Passes on main's arguments and tells whether a stream is a terminal.
 */
#include "platform/console.h"

#include <unistd.h>

namespace platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

// Nothing is quoted, so "a b" "c" and "a" "b c" both give: a b c.
std::string rawCommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

bool isTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

}  // namespace platform
