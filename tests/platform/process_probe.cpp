// A program for the process tests to start: it reports what it was given and where it runs.
//
// Report, one item a line: every argument as the program sees it, the program name first, each
// between [ and ] so blanks and empty arguments show; then "exe [<its own path>]" and
// "cwd [<current directory>]"; then
// "env [<value>]" for each env:NAME argument; then "fd [<n>]" for each descriptor open in it (on
// systems with /proc), for fds. Other arguments it acts on: exit:N ends with code N,
// stderr:TEXT writes a line TEXT to standard error, sleep:MS waits that long first, start:ARGS
// starts another probe with ARGS (split as a command line) and does not wait for it.
// The report goes to the file named by BRANNOCK_PROBE_REPORT (written whole, then renamed into
// place, so a reader never sees half of it), else to standard output.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<std::string> args = platform::commandLineArguments(argc, argv);
  std::string report;
  for (const std::string& arg : args) report += "[" + arg + "]\n";
  std::error_code error;
  report += "exe [" + platform::executablePath() + "]\n";
  report += "cwd [" + fs::current_path(error).u8string() + "]\n";

  int code = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (startsWith(arg, "exit:")) {
      code = std::atoi(arg.c_str() + 5);
    } else if (startsWith(arg, "stderr:")) {
      std::fprintf(stderr, "%s\n", arg.c_str() + 7);
    } else if (startsWith(arg, "sleep:")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str() + 6)));
    } else if (startsWith(arg, "start:")) {
      if (!platform::startProgram(platform::executablePath(), arg.substr(6), "")) code = 103;
    } else if (startsWith(arg, "env:")) {
      report += "env [" + platform::environmentVariable(arg.substr(4)) + "]\n";
    } else if (arg == "fds") {
      platform::DirectoryReader reader("/proc/self/fd");
      platform::DirectoryEntry entry;
      while (reader.next(entry)) {
        if (entry.name != "." && entry.name != "..") report += "fd [" + entry.name + "]\n";
      }
    }
  }

  std::string target = platform::environmentVariable("BRANNOCK_PROBE_REPORT");
  if (target.empty()) {
    std::fwrite(report.data(), 1, report.size(), stdout);
    return code;
  }
  if (!platform::writeWholeFile(target + ".part", report)) return 101;
  fs::rename(fs::u8path(target + ".part"), fs::u8path(target), error);
  return error ? 102 : code;
}
