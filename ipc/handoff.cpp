/*
 * Writes the launcher's process stamp into the client's command line and, on the client's side,
 * searches it back out. The check proves only that two non-zero numbers are there; it compares
 * them with nothing.
 */
#include "ipc/handoff.h"

#include <cstdlib>

namespace ipc {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Out of range, strtoll gives its largest or smallest value, neither of them zero.
bool readsNonZero(const std::string& part) { return std::strtoll(part.c_str(), nullptr, 10) != 0; }

}  // namespace

std::string clientCommandLine(const std::string& installDirectory, const ProcessStamp& stamp) {
  return installDirectory + "Tessel.exe " + stampArgument(stamp);
}

bool clientAcceptsCommandLine(const std::string& commandLine) {
  const std::size_t exe = commandLine.find(".exe");
  if (exe == std::string::npos) return false;
  const std::string rest = commandLine.substr(exe + 4);
  std::size_t first = 0;
  while (first < rest.size() && !isDigit(rest[first])) ++first;
  if (first == rest.size()) return false;
  // Needs no lower bound: the digit found at `first` stops it at the latest.
  std::size_t last = rest.size() - 1;
  while (!isDigit(rest[last])) --last;
  // For " 4321-98765" this is "4321-98765", split at index 4 into 4321 and 98765.
  const std::string numbers = rest.substr(first, last - first + 1);
  const std::size_t dash = numbers.find('-');
  if (dash == std::string::npos) return false;
  return readsNonZero(numbers.substr(0, dash)) && readsNonZero(numbers.substr(dash + 1));
}

}  // namespace ipc
