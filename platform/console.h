// Command-line programs: arguments and terminal detection.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// The program's arguments as UTF-8, the program name first. Windows reads the UTF-16 command
// line, since argv there is in the ANSI code page.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// The command line as one text, UTF-8. On Windows it is the system's own line, quotes and all:
// the split argv has already applied the escaping rules, under which a "\" before a quote runs
// two arguments together. Elsewhere only argv exists, so it is argv joined by single blanks.
std::string rawCommandLine(int argc, char** argv);

// True when the stream is an interactive terminal.
bool isTerminal(std::FILE* stream);

}  // namespace platform
