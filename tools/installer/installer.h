// marlInstall.exe: the game's installer in the form the launcher starts it,
//   <D>marlInstall.exe /SILENT /DIR="<D>" /LOG="<R>"
// with D ending in its separator, in the current directory D. It writes the release that rides in
// its own file (tools/installer/payload.h) into the directory, keeping each file's time, and
// notes what it did, one line a file, in the log.
#pragma once

#include <string>

// What the installer makes of its command line. It reads the line as one text, since on Windows
// the "\" that ends D escapes the quote after it and argv runs /DIR and /LOG together. A switch
// is "/" after a blank and a name in any case: SILENT, DIR= or LOG=. A value in quotes is taken
// literally up to the next quote (backslashes are not escapes); an unquoted value runs up to the
// next switch, without its trailing blanks, so argv joined by blanks reads the same. A quoted
// program name is passed over; other text is ignored, and a later switch wins over an earlier.
struct InstallerOptions {
  bool silent = false;
  std::string directory;  // empty when not given
  std::string log;        // empty when not given
  std::string error;      // set for a line that can't be read: a quote never closed
};

InstallerOptions parseInstallerCommandLine(const std::string& line);

// True for a payload path the installer writes: one that stays inside the directory (see
// isContainedPath) and is made of non-empty names.
bool isInstallablePath(const std::string& path);

// The installer's exit codes.
enum InstallerExit : int {
  kInstalled = 0,
  kBadCommandLine = 1,  // no /DIR=, or a line that can't be read; nothing written
  kBadPayload = 2,      // no payload, a damaged one, or a path that leaves the directory; nothing installed
  kInstallFailed = 3,   // the directory or a file could not be written; the files before it stay
};

// One whole run: `commandLine` as the system gives it, `carrier` the file holding the payload
// (the installer's own executable). Records the start in installer-started.txt in the directory
// and logs to the /LOG= file, relative to the current directory. Returns an InstallerExit.
int runInstaller(const std::string& commandLine, const std::string& carrier);
