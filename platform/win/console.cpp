/*
 * Reads the command line as UTF-16 from the system and narrows it, and tests whether a stream is a
 * character device.
 */
#include "platform/console.h"

#include "platform/win/win32.h"  // before any other system header

#include <io.h>
#include <shellapi.h>

namespace platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // argc and argv serve only as the fallback when the system can't split the line.
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

std::string rawCommandLine(int, char**) { return win::narrow(GetCommandLineW()); }

bool isTerminal(std::FILE* stream) { return _isatty(_fileno(stream)) != 0; }

}  // namespace platform
