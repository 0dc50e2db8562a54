// Starting other programs. Command lines and paths are UTF-8.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts the program named at the start of `commandLine` and does not wait for it. The child
// gets the current environment and, the standard streams aside, none of our open files or
// handles; `currentDirectory` empty means it inherits ours. False when the program can't be
// found or started.
//
// The line is read the Windows way everywhere: an unquoted program path may contain blanks and
// is found by trying ever longer blank-separated beginnings of the line until one names an
// existing program (the shortest that does wins); a quoted one ends at the next quote. Elsewhere
// than Windows the rest of the line becomes the arguments by splitCommandLine, and no shell is
// involved; the program path is resolved against our current directory, not the child's.
bool startProcess(const std::string& commandLine, const std::string& currentDirectory);

// Starts `program` (a path, taken as it is: relative to our current directory when not rooted,
// never looked up along PATH and never split at its blanks) with `arguments` and does not wait
// for it; otherwise as startProcess. The command line the child gets is the program path in
// quotes, a blank and `arguments` exactly as given (nothing when empty); Windows also names the
// program to CreateProcessW apart from the line, so no shorter blank-separated beginning of the
// path ("C:\Program" for "C:\Program Files\...") can be started instead. Elsewhere the program
// is argv[0] and `arguments` become the other arguments by splitCommandLine. False when the
// program can't be started, and for a program path holding a quote.
bool startProgram(const std::string& program, const std::string& arguments, const std::string& currentDirectory);

// Splits arguments the way Windows programs split theirs (CommandLineToArgvW, for everything
// after the program name): blanks and tabs separate; double quotes group and are removed;
// backslashes are literal unless they precede a quote, where 2n of them give n and the quote
// groups, 2n+1 give n and a literal quote; a doubled quote inside a group is a literal quote
// and ends the group.
std::vector<std::string> splitCommandLine(const std::string& arguments);

struct ProcessResult {
  bool started = false;
  int exitCode = -1;   // -1 after a time-out; elsewhere than Windows 128 + n after signal n
  std::string output;  // everything the child wrote to standard output and standard error
};

// Runs argv[0] (a path, or a bare name looked up the system's way) with the other elements as
// its arguments, exactly as given, and waits up to `timeoutMs` for it to end; a child still
// running then is killed. On Windows the child runs in a job of its own and the whole job is
// ended, what the child started included, before the call returns: a program still running there
// can't be replaced, and a caller that killed a launcher goes on to install over the client it
// started. Elsewhere only the child is killed. Standard output and standard error both go to
// `outputFile`, which is read back into the result; standard input is empty. Meant for tests and
// tools.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& outputFile, int timeoutMs);

// Gives a file the execute permission when it is a program the system can run directly: an ELF
// executable or a "#!" script gets mode 0755. Files fetched from the network arrive without it,
// and the installer, the client and the game's helper programs must run. False when the file
// could not be examined or changed. On Windows, where the name decides, nothing to do: true.
bool markExecutableIfProgram(const std::string& path);

}  // namespace platform
