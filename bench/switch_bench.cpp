// The cost of the whole-release switch: N staged files of a given size moved into place over
// installed ones, from the journal to the last retired copy deleted. The files are made first and
// not timed; the switch only renames, so its time must not grow with the bytes.
// usage: brannock-bench-switch <directory> <files> <bytes per file> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "update/release_switch.h"

namespace {

// A file of `bytes` written in 1 MiB blocks, and on the disk before the switch starts: staged files
// arrive over seconds or minutes, long enough for the system to have written them back, and the
// journal's flush would otherwise pay for writing them here.
bool makeFile(const std::string& path, long long bytes, char fill) {
  platform::OutputFile file(path, platform::OutputFile::Create::replace);
  const std::string block(std::size_t{1} << 20, fill);
  for (long long left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
    if (!file.write(block.data(), n)) return false;
    left -= static_cast<long long>(n);
  }
  return file.sync() && file.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: brannock-bench-switch <directory> <files> <bytes per file> [rounds]\n");
    return 2;
  }
  std::string root = argv[1];
  if (root.back() != platform::kPathSeparator) root += platform::kPathSeparator;
  const int count = std::atoi(argv[2]);
  const long long bytes = std::atoll(argv[3]);
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  platform::createDirectory(root + "data");
  std::vector<double> times;
  std::vector<double> plain;
  for (int round = 0; round < rounds; ++round) {
    std::vector<update::SwitchEntry> entries;
    for (int i = 0; i < count; ++i) {
      const std::string name = "data" + std::string(1, platform::kPathSeparator) + "f" + std::to_string(i) + ".pak";
      const std::string target = root + name;
      // The digest is checked when a file is staged, never by the switch: none is needed here.
      if (!makeFile(target, bytes, 'o') ||
          !makeFile(update::stagedPathOf(target), bytes, static_cast<char>('a' + round))) {
        std::fprintf(stderr, "can't write below %s\n", root.c_str());
        return 1;
      }
      entries.push_back(update::SwitchEntry{"data/f" + std::to_string(i) + ".pak", bytes, ""});
    }
    const auto start = std::chrono::steady_clock::now();
    const update::SwitchResult result = update::switchRelease(root, entries);
    const auto end = std::chrono::steady_clock::now();
    if (result != update::SwitchResult::done) {
      std::fprintf(stderr, "the switch was refused\n");
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    // The same files put in place one by one, each renamed over its installed copy, as a file was
    // put in place before there was a switch: what freeing the old copies costs on this disk.
    for (const update::SwitchEntry& entry : entries) {
      const std::string target = root + "data" + std::string(1, platform::kPathSeparator) + entry.name.substr(5);
      if (!makeFile(update::stagedPathOf(target), bytes, 'z')) return 1;
    }
    const auto plainStart = std::chrono::steady_clock::now();
    for (const update::SwitchEntry& entry : entries) {
      const std::string target = root + "data" + std::string(1, platform::kPathSeparator) + entry.name.substr(5);
      if (!platform::replaceFile(update::stagedPathOf(target), target)) return 1;
    }
    plain.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - plainStart).count());
  }
  std::sort(times.begin(), times.end());
  std::sort(plain.begin(), plain.end());
  std::printf(
      "%d files of %lld bytes: switch median %.2f ms (min %.2f, max %.2f); one by one, median %.2f ms (%d rounds)\n",
      count, bytes, times[times.size() / 2], times.front(), times.back(), plain[plain.size() / 2], rounds);
  return 0;
}
