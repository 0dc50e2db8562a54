#include "platform/identity.h"

#include <net/if.h>
#include <sys/statvfs.h>

#include <cstdlib>

#include "platform/fs.h"

namespace platform {

namespace {

// sysfs files report a size they don't have: read until the end instead.
std::string readSmallFile(const std::string& path) {
  InputFile file(path);
  std::string text;
  char buffer[256];
  for (std::ptrdiff_t n; text.size() < 4096 && (n = file.read(buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool parseNumber(const std::string& text, int base, unsigned long& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  value = std::strtoul(begin, &end, base);
  if (end == begin) return false;
  while (*end == '\n') ++end;
  return *end == '\0';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff" and a line end. Other lengths (tunnels, InfiniBand) are not Ethernet-style
// adapter addresses.
bool parseAddress(const std::string& text, std::array<std::uint8_t, 6>& address) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() != 17) return false;
  for (size_t i = 0; i < 6; ++i) {
    int high = hexDigit(line[i * 3]);
    int low = hexDigit(line[i * 3 + 1]);
    if (high < 0 || low < 0 || (i < 5 && line[i * 3 + 2] != ':')) return false;
    address[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

}  // namespace

bool firstAdapterAddressIn(const std::string& netClassDirectory, std::array<std::uint8_t, 6>& address) {
  DirectoryReader reader(netClassDirectory);
  if (!reader.isOpen()) return false;
  bool found = false;
  unsigned long bestIndex = 0;
  DirectoryEntry entry;
  while (reader.next(entry)) {
    if (entry.name.empty() || entry.name[0] == '.') continue;
    const std::string dir = netClassDirectory + "/" + entry.name + "/";
    unsigned long index = 0;
    unsigned long flags = 0;
    if (!parseNumber(readSmallFile(dir + "ifindex"), 10, index)) continue;
    if (found && index >= bestIndex) continue;
    if (parseNumber(readSmallFile(dir + "flags"), 16, flags) && (flags & IFF_LOOPBACK)) continue;
    std::array<std::uint8_t, 6> candidate{};
    if (!parseAddress(readSmallFile(dir + "address"), candidate)) continue;
    // An all-zero address is what interfaces without hardware show (loopback, some virtual
    // ones); it tells machines apart no better than no address at all.
    bool allZero = true;
    for (std::uint8_t b : candidate) allZero = allZero && b == 0;
    if (allZero) continue;
    address = candidate;
    bestIndex = index;
    found = true;
  }
  return found;
}

bool firstAdapterAddress(std::array<std::uint8_t, 6>& address) {
  return firstAdapterAddressIn("/sys/class/net", address);
}

bool volumeSerial(char driveLetter, std::uint32_t& serial) {
  if (driveLetter != 'C' && driveLetter != 'c') return false;
  struct statvfs st;
  if (statvfs("/", &st) != 0) return false;
  // The fsid has 64 bits where the file system fills them (ext4 and btrfs derive both halves
  // from the volume's UUID); folding keeps what each half tells and equals the low half when the
  // high one is zero.
  const auto fsid = static_cast<std::uint64_t>(st.f_fsid);
  serial = static_cast<std::uint32_t>(fsid) ^ static_cast<std::uint32_t>(fsid >> 32);
  return true;
}

std::string machineIdFilePath() {
  // The same per-user data folder that stands in for the program-files folder: the identifier
  // lives beside, not inside, the game's directory, as it lives beside Program Files on Windows.
  std::string folder = programFilesFolder();
  return folder.empty() ? std::string() : folder + "/.machineID";
}

}  // namespace platform
