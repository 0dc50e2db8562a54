// The hand-off from the launcher to the game client: the client's command line carries the
// launcher's process identifier and uptime, and the client starts only when they are there.
#pragma once

#include <string>

#include "ipc/status.h"

namespace ipc {

// <installDirectory>Tessel.exe <pid>-<seconds>. The directory ends with its separator.
std::string clientCommandLine(const std::string& installDirectory, const ProcessStamp& stamp);

// The client's check of its command line: the text after the first ".exe", with everything before
// its first decimal digit and after its last one removed, splits at its first "-" into two parts
// that both read as non-zero decimal numbers (each read from the start of its part, as strtoll
// does; a number too large to hold counts as non-zero). A client refusing its start empties the
// four channels and ends.
bool clientAcceptsCommandLine(const std::string& commandLine);

}  // namespace ipc
