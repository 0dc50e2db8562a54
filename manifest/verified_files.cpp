#include "manifest/verified_files.h"

#include <cstdlib>
#include <cstring>

#include "manifest/manifest.h"
#include "platform/debug.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/secret_file.h"

namespace manifest {

namespace {

// The file's layout (docs/reliability.md). Every number is little-endian and of a fixed width, so
// that the 32-bit and 64-bit builds read each other's records.
constexpr char kMagic[8] = {'B', 'r', 'n', 'k', 'V', 'r', 'f', 'y'};
constexpr std::size_t kHeaderBytes = 8 + 4 + 4 + 8 + 8 + 8 + 8 + 4 + 4;
constexpr std::size_t kEntryFixedBytes = 8 + (8 + 4) + (8 + 4) + 8 + 8 + 8 + 16 + 2;
constexpr std::size_t kChecksumBytes = 8;
static_assert(kHeaderBytes == 56, "the header's layout is part of the format");
static_assert(kEntryFixedBytes == 74, "an entry's layout is part of the format");

// A listed path longer than any system accepts is not recorded (such a file is read every time).
constexpr std::size_t kMaxPathBytes = 4096;
// Far above a record of every file a list may hold with paths of usual length; a file above it
// is not a record this launcher wrote.
constexpr std::size_t kMaxRecordBytes = std::size_t{256} << 20;

constexpr std::int64_t kSecondsPerDay = 86400;

// A damaged byte anywhere changes it; it guards against damage, not against a forger, who could
// as well forge the game files (the record is the user's own file).
std::uint64_t fnv1a64(const char* data, std::size_t size) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

void storeUnsigned(char* at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Where the header keeps what every start changes.
constexpr std::size_t kLastFullCheckAt = 40;
constexpr std::size_t kQuickStartsAt = 48;
static_assert(kLastFullCheckAt == 8 + 4 + 4 + 8 + 8 + 8 && kQuickStartsAt == kLastFullCheckAt + 8,
              "the header's layout is part of the format");

// Writes fields in order into room made beforehand for exactly what is written.
class Writer {
 public:
  explicit Writer(std::size_t size) : m_out(size, '\0'), m_at(&m_out[0]) {}
  void bytes(const void* data, std::size_t size) {
    std::memcpy(m_at, data, size);
    m_at += size;
  }
  void u16(std::uint16_t v) { unsigned_(v, 2); }
  void u32(std::uint32_t v) { unsigned_(v, 4); }
  void u64(std::uint64_t v) { unsigned_(v, 8); }
  void i64(std::int64_t v) { unsigned_(static_cast<std::uint64_t>(v), 8); }
  void time(const platform::FileTime& t) {
    i64(t.seconds);
    u32(t.nanoseconds);
  }
  std::size_t written() const { return static_cast<std::size_t>(m_at - m_out.data()); }
  std::string& text() { return m_out; }

 private:
  void unsigned_(std::uint64_t v, int width) {
    storeUnsigned(m_at, v, width);
    m_at += width;
  }
  std::string m_out;
  char* m_at;
};

// Reads fields in order; once a read runs past the end every later one fails too.
class Reader {
 public:
  Reader(const std::string& data, std::size_t end) : m_data(data), m_end(end) {}
  bool ok() const { return m_ok; }
  bool atEnd() const { return m_ok && m_at == m_end; }
  std::uint64_t unsigned_(int width) {
    if (!take(static_cast<std::size_t>(width))) return 0;
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(m_data[m_at - width + i]);
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(unsigned_(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_(4)); }
  std::uint64_t u64() { return unsigned_(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(unsigned_(8)); }
  platform::FileTime time() {
    platform::FileTime t;
    t.seconds = i64();
    t.nanoseconds = u32();
    if (t.nanoseconds >= 1000000000u) m_ok = false;
    return t;
  }
  std::string text(std::size_t size) {
    if (!take(size)) return {};
    return m_data.substr(m_at - size, size);
  }
  void skip(std::size_t size) { take(size); }
  void bytes(void* to, std::size_t size) {
    if (take(size)) std::memcpy(to, m_data.data() + m_at - size, size);
  }

 private:
  bool take(std::size_t size) {
    if (!m_ok || m_end - m_at < size) {
      m_ok = false;
      return false;
    }
    m_at += size;
    return true;
  }
  const std::string& m_data;
  std::size_t m_end;
  std::size_t m_at = 0;
  bool m_ok = true;
};

std::uint32_t numberSetting(const char* name, std::uint32_t least, std::uint32_t most, std::uint32_t fallback) {
  const std::string text = platform::environmentVariable(name);
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
  const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
  return value >= least && value <= most ? static_cast<std::uint32_t>(value) : fallback;
}

// The installation directory without its final separator, as the system names the directory.
std::string directoryOf(const std::string& root) {
  std::string directory = root;
  while (directory.size() > 1 && (directory.back() == '/' || directory.back() == platform::kPathSeparator)) {
    directory.pop_back();
  }
  return directory;
}

}  // namespace

VerifySettings VerifySettings::fromEnvironment() {
  VerifySettings settings;
  settings.forceFull = platform::environmentVariable("BRANNOCK_VERIFY") == "full";
  settings.everyStarts = numberSetting("BRANNOCK_VERIFY_EVERY_STARTS", 1, 1000000, kDefaultEveryStarts);
  settings.everyDays = numberSetting("BRANNOCK_VERIFY_EVERY_DAYS", 1, 3650, kDefaultEveryDays);
  return settings;
}

bool md5FromHex(const std::string& hex, std::array<std::uint8_t, 16>& md5) {
  if (hex.size() != 32) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    md5[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

const char* VerifiedFiles::describe(Loaded loaded) {
  switch (loaded) {
    case Loaded::record:
      return "taken";
    case Loaded::missing:
      return "missing";
    case Loaded::damaged:
      return "damaged";
    case Loaded::otherInstallation:
      return "of another installation";
    case Loaded::otherVersion:
      return "of another format version";
    case Loaded::notOwn:
      return "not this user's own file";
  }
  return "?";
}

VerifiedFiles::Loaded VerifiedFiles::open(const std::string& root, const VerifySettings& settings,
                                          platform::FileTime now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_root = root;
  m_entries.clear();
  std::string().swap(m_asRead);
  m_taken = 0;
  m_hashed = 0;
  m_quickStarts = 0;
  m_lastFullCheck = 0;
  m_rootIdentity = {};
  const bool rootKnown = platform::fileIdentity(directoryOf(root), m_rootIdentity);

  Loaded loaded = Loaded::missing;
  std::string bytes;
  switch (platform::readOwnFile(root + kFileName, kMaxRecordBytes, bytes)) {
    case platform::OwnFileRead::read:
      loaded = rootKnown ? parse(bytes, m_rootIdentity) : Loaded::otherInstallation;
      break;
    case platform::OwnFileRead::missing:
      loaded = Loaded::missing;
      break;
    case platform::OwnFileRead::notOwn:
      loaded = Loaded::notOwn;
      break;
    case platform::OwnFileRead::tooLarge:
    case platform::OwnFileRead::failed:
      loaded = Loaded::damaged;
      break;
  }
  if (loaded != Loaded::record) {
    m_entries.clear();
    m_quickStarts = 0;
    m_lastFullCheck = 0;
    if (loaded != Loaded::missing) debugLine("the record of verified files is ignored: %s\n", describe(loaded));
  }

  // A clock set back by more than a day would otherwise put the next full check off for as long.
  const std::int64_t sinceFullCheck = now.seconds - m_lastFullCheck;
  m_fullCheck = loaded != Loaded::record || settings.forceFull || m_quickStarts + 1ull >= settings.everyStarts ||
                sinceFullCheck >= static_cast<std::int64_t>(settings.everyDays) * kSecondsPerDay ||
                sinceFullCheck < -kSecondsPerDay;
  if (m_fullCheck) {
    m_entries.clear();  // nothing is taken from it: its room is free for what the check finds
    m_quickStarts = 0;
    m_lastFullCheck = now.seconds;
  } else {
    ++m_quickStarts;
    m_asRead = std::move(bytes);
  }
  m_dirty = true;
  return loaded;
}

VerifiedFiles::Loaded VerifiedFiles::parse(const std::string& bytes, const platform::FileIdentity& rootIdentity) {
  if (bytes.size() < kHeaderBytes + kChecksumBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return Loaded::damaged;
  }
  const std::size_t body = bytes.size() - kChecksumBytes;
  Reader header(bytes, body);
  header.skip(sizeof kMagic);
  // Another version may lay out everything after its number differently, its check sum included.
  if (header.u32() != kFormatVersion) return Loaded::otherVersion;
  Reader tail(bytes, bytes.size());
  tail.skip(body);
  if (tail.u64() != fnv1a64(bytes.data(), body)) return Loaded::damaged;

  Reader in = header;
  const std::uint32_t rootBytes = in.u32();
  platform::FileIdentity recordedRoot;
  recordedRoot.volume = in.u64();
  recordedRoot.idLow = in.u64();
  recordedRoot.idHigh = in.u64();
  const std::int64_t lastFullCheck = in.i64();
  const std::uint32_t quickStarts = in.u32();
  const std::uint32_t count = in.u32();
  if (!in.ok() || rootBytes > kMaxPathBytes || count > kMaxListedEntries) return Loaded::damaged;
  const std::string recordedRootPath = in.text(rootBytes);
  if (!in.ok()) return Loaded::damaged;
  // A copied or moved installation, or another one that once had this path: its files' ids and
  // times belong to another directory.
  if (recordedRootPath != m_root || recordedRoot.volume != rootIdentity.volume ||
      recordedRoot.idLow != rootIdentity.idLow || recordedRoot.idHigh != rootIdentity.idHigh) {
    return Loaded::otherInstallation;
  }

  std::unordered_map<std::string, Held> entries;
  entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Entry entry;
    entry.identity.regularFile = true;
    entry.identity.size = in.i64();
    entry.identity.modified = in.time();
    entry.identity.changed = in.time();
    entry.identity.volume = in.u64();
    entry.identity.idLow = in.u64();
    entry.identity.idHigh = in.u64();
    in.bytes(entry.md5.data(), entry.md5.size());
    const std::uint16_t pathBytes = in.u16();
    if (pathBytes == 0 || pathBytes > kMaxPathBytes) return Loaded::damaged;
    std::string path = in.text(pathBytes);
    if (!in.ok() || entry.identity.size < 0) return Loaded::damaged;
    entries.try_emplace(std::move(path), entry);
  }
  if (!in.atEnd()) return Loaded::damaged;
  m_entries = std::move(entries);
  m_lastFullCheck = lastFullCheck;
  m_quickStarts = quickStarts;
  return Loaded::record;
}

const VerifiedFiles::Held* VerifiedFiles::find(const std::string& listedPath, const platform::FileIdentity& now) const {
  if (m_fullCheck || !now.regularFile) return nullptr;
  const auto found = m_entries.find(listedPath);
  if (found == m_entries.end() || found->second.entry.identity != now) return nullptr;
  return &found->second;
}

const VerifiedFiles::Entry* VerifiedFiles::trusted(const std::string& listedPath,
                                                   const platform::FileIdentity& now) const {
  const Held* held = find(listedPath, now);
  return held ? &held->entry : nullptr;
}

const VerifiedFiles::Entry* VerifiedFiles::take(const std::string& listedPath, const platform::FileIdentity& now) {
  // The map is not changed while the comparison's workers run: no lock, only the marks.
  const Held* held = find(listedPath, now);
  if (!held) return nullptr;
  held->taken.store(true, std::memory_order_relaxed);
  return &held->entry;
}

void VerifiedFiles::finishComparison(const std::vector<Hashed>& hashed) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_taken = 0;
  bool changed = false;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    if (it->second.taken.exchange(false, std::memory_order_relaxed)) {
      ++m_taken;
      ++it;
    } else {
      it = m_entries.erase(it);
      changed = true;
    }
  }
  m_hashed = hashed.size();
  for (const Hashed& file : hashed) {
    if (!file.recordable || file.path->empty() || file.path->size() > kMaxPathBytes) continue;
    changed = m_entries.try_emplace(*file.path, file.entry).second || changed;
  }
  if (changed) std::string().swap(m_asRead);
  m_dirty = true;
  debugLine("verified files: %s check, %llu taken from the record, %llu hashed\n", m_fullCheck ? "full" : "quick",
            static_cast<unsigned long long>(m_taken), static_cast<unsigned long long>(m_hashed));
}

void VerifiedFiles::learnWritten(const std::string& listedPath, const std::string& fullPath, const std::string& md5) {
  if (!isOpen() || listedPath.empty() || listedPath.size() > kMaxPathBytes) return;
  // The download took the file at its listed digest in either case; the record keeps the digest
  // as the hashing spells it, so that a list giving upper case still never matches it.
  std::string lower = md5;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  Entry entry;
  if (!md5FromHex(lower, entry.md5)) return;
  if (!platform::fileIdentity(fullPath, entry.identity) || !entry.identity.regularFile) return;
  put(listedPath, entry);
}

void VerifiedFiles::put(const std::string& listedPath, const Entry& entry) {
  if (!isOpen() || listedPath.empty() || listedPath.size() > kMaxPathBytes || !entry.identity.regularFile) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries[listedPath].entry = entry;
  std::string().swap(m_asRead);
  m_dirty = true;
}

std::size_t VerifiedFiles::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries.size();
}

std::string VerifiedFiles::serialize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Sized exactly: a record of tens of thousands of files then fits where the one read at the
  // start lay, instead of taking fresh pages.
  std::size_t size = kHeaderBytes + m_root.size() + m_entries.size() * kEntryFixedBytes + kChecksumBytes;
  for (const auto& [path, held] : m_entries) size += path.size();
  Writer out(size);
  out.bytes(kMagic, sizeof kMagic);
  out.u32(kFormatVersion);
  out.u32(static_cast<std::uint32_t>(m_root.size()));
  out.u64(m_rootIdentity.volume);
  out.u64(m_rootIdentity.idLow);
  out.u64(m_rootIdentity.idHigh);
  out.i64(m_lastFullCheck);
  out.u32(m_quickStarts);
  out.u32(static_cast<std::uint32_t>(m_entries.size()));
  out.bytes(m_root.data(), m_root.size());
  for (const auto& [path, held] : m_entries) {
    const Entry& entry = held.entry;
    out.i64(entry.identity.size);
    out.time(entry.identity.modified);
    out.time(entry.identity.changed);
    out.u64(entry.identity.volume);
    out.u64(entry.identity.idLow);
    out.u64(entry.identity.idHigh);
    out.bytes(entry.md5.data(), entry.md5.size());
    out.u16(static_cast<std::uint16_t>(path.size()));
    out.bytes(path.data(), path.size());
  }
  out.u64(fnv1a64(out.text().data(), out.written()));
  return std::move(out.text());
}

bool VerifiedFiles::save() {
  if (!isOpen() || m_root.size() > kMaxPathBytes) return false;
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dirty) return true;
    m_dirty = false;
    // Entries still those read: the same bytes with this start in the header.
    bytes.swap(m_asRead);
    if (!bytes.empty()) {
      storeUnsigned(&bytes[kLastFullCheckAt], static_cast<std::uint64_t>(m_lastFullCheck), 8);
      storeUnsigned(&bytes[kQuickStartsAt], m_quickStarts, 4);
      const std::size_t body = bytes.size() - kChecksumBytes;
      storeUnsigned(&bytes[body], fnv1a64(bytes.data(), body), 8);
    }
  }
  if (bytes.empty()) bytes = serialize();
  const std::string path = m_root + kFileName;
  const std::string fresh = path + ".new";
  // A leftover of a launcher that died while writing goes first; the new file is made owner-only
  // from its creation and never through a link of its name.
  platform::setNormalAttributes(fresh);
  platform::removeFile(fresh);
  // Not waited onto the disk: after a power cut the record is the old one, the new one, or damaged
  // and ignored whole; in each case every file whose identity it doesn't match is read.
  bool ok = platform::writeSecretFile(fresh, bytes, platform::Flush::whenTheSystemWill);
  if (ok) {
    platform::setNormalAttributes(path);
    ok = platform::replaceFile(fresh, path);
  }
  if (!ok) {
    platform::removeFile(fresh);
    debugLine("the record of verified files can't be written: %s\n", path.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dirty = true;
  }
  return ok;
}

}  // namespace manifest
