#include "platform/fs.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <type_traits>

namespace platform {

// Sizes, offsets and times of files are 64-bit in every build, the i686 one included: installers
// and packs pass 4 GiB, and a 32-bit type here would wrap silently.
static_assert(std::is_same_v<decltype(&InputFile::size), std::int64_t (InputFile::*)() const>, "file sizes are 64-bit");
static_assert(std::is_same_v<decltype(&InputFile::readAt), std::ptrdiff_t (InputFile::*)(std::int64_t, void*, std::size_t)>,
              "file offsets are 64-bit");
static_assert(std::is_same_v<decltype(&modificationTime), bool (*)(const std::string&, std::int64_t&)> &&
                  std::is_same_v<decltype(&setModificationTime), bool (*)(const std::string&, std::int64_t)>,
              "file times are 64-bit seconds");

bool writeWholeFile(const std::string& path, const std::string& data) {
  OutputFile file(path);
  return file.isOpen() && file.write(data.data(), data.size()) && file.close();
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
