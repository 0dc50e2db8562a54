#include "platform/fs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <type_traits>

namespace platform {

// Sizes, offsets and times of files are 64-bit in every build, the i686 one included: installers
// and packs pass 4 GiB, and a 32-bit type here would wrap silently.
static_assert(std::is_same_v<decltype(&InputFile::size), std::int64_t (InputFile::*)() const>, "file sizes are 64-bit");
static_assert(
    std::is_same_v<decltype(&InputFile::readAt), std::ptrdiff_t (InputFile::*)(std::int64_t, void*, std::size_t)>,
    "file offsets are 64-bit");
static_assert(std::is_same_v<decltype(&modificationTime), bool (*)(const std::string&, std::int64_t&)> &&
                  std::is_same_v<decltype(&setModificationTime), bool (*)(const std::string&, std::int64_t)>,
              "file times are 64-bit seconds");

namespace {

// A name for a new file beside `path` that nobody can guess in advance: whoever plants a file or
// a link under it only makes us try the next one.
std::string temporaryNameBeside(const std::string& path, std::uint64_t salt) {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t mix = salt ^ (static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) +
                              (++counter << 48));
  mix ^= mix >> 33;
  mix *= 0xff51afd7ed558ccdULL;
  mix ^= mix >> 33;
  const std::size_t cut = path.find_last_of(std::string("/") + kPathSeparator);
  const std::size_t start = cut == std::string::npos ? 0 : cut + 1;
  static const char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (int shift = 44; shift >= 0; shift -= 4) suffix += kHex[(mix >> shift) & 0xF];
  return path.substr(0, start) + "." + path.substr(start) + "." + suffix + ".new";
}

std::uint64_t randomSalt() {
  try {
    std::random_device device;
    return static_cast<std::uint64_t>(device()) << 32 | device();
  } catch (...) {
    return 0;  // the clock and the counter still differ from call to call
  }
}

}  // namespace

bool writeWholeFile(const std::string& path, const std::string& data) {
  static const std::uint64_t salt = randomSalt();
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string temporary = temporaryNameBeside(path, salt + static_cast<std::uint64_t>(attempt));
    OutputFile file(temporary, OutputFile::Create::newOnly);
    if (!file.isOpen()) {
      if (fileKind(temporary) == FileKind::missing) return false;  // no place to write at all
      continue;                                                    // the name is taken: another one
    }
    if (file.write(data.data(), data.size()) && file.close() && replaceFile(temporary, path)) return true;
    file.close();
    removeFile(temporary);
    return false;
  }
  return false;
}

namespace injected {

namespace {

std::int64_t bytesSetting(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return -1;
  char* end = nullptr;
  const long long bytes = std::strtoll(text, &end, 10);
  return end && *end == '\0' && bytes >= 0 ? static_cast<std::int64_t>(bytes) : -1;
}

}  // namespace

bool chargeWrite(std::size_t bytes) {
  // What the process may still write; -1: no limit.
  static std::atomic<std::int64_t> left(bytesSetting("BRANNOCK_FAULT_WRITE_LIMIT"));
  std::int64_t now = left.load();
  for (;;) {
    if (now < 0) return true;
    if (static_cast<std::uint64_t>(now) < bytes) {
      left.store(0);
      return false;
    }
    if (left.compare_exchange_weak(now, now - static_cast<std::int64_t>(bytes))) return true;
  }
}

std::int64_t limitFreeSpace(std::int64_t systemFree) {
  static const std::int64_t most = bytesSetting("BRANNOCK_FAULT_DISK_FREE");
  if (most < 0) return systemFree;
  return systemFree < 0 ? most : std::min(most, systemFree);
}

}  // namespace injected

}  // namespace platform
