// The record of verified files: for every listed file the launcher has hashed or written, what
// identified that exact file on disk then (platform/file_identity.h) and the MD5 it had. The
// comparison takes a file whose identity still matches at its recorded MD5 without reading it, so
// that a start with nothing to update costs a look at each file instead of a read.
//
// The record lives in one hidden file of the installation directory, owner-only, written anew
// and moved into place (a reader sees the old record or the new one, never a half-written one).
// It holds only listed files: every comparison rebuilds it from what it looked at. It is ignored
// whole, and every file read as before, when it is missing, damaged, of another installation or of
// another format version, or is not this user's own file (a link, another owner, writable by
// others). Its format and what it can't catch: docs/reliability.md.
//
// Every file is still read in full without a record, at least every `everyStarts` starts or
// `everyDays` days, and whenever BRANNOCK_VERIFY=full asks: a program that forges times and ids,
// or a medium that corrupts a file silently, is caught there.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_identity.h"

namespace manifest {

// When a start reads every file whatever the record says.
struct VerifySettings {
  // One start in 20 reads everything: spread over the starts, the full check then adds at most
  // 5 % of its cost to each, while a heavy player's installation is still read whole every week
  // or two.
  static constexpr std::uint32_t kDefaultEveryStarts = 20;
  // A player who starts the game rarely still gets a full read at least every two weeks, before
  // silent damage of the medium can pile up unseen for months.
  static constexpr std::uint32_t kDefaultEveryDays = 14;

  std::uint32_t everyStarts = kDefaultEveryStarts;
  std::uint32_t everyDays = kDefaultEveryDays;
  bool forceFull = false;

  // BRANNOCK_VERIFY=full, BRANNOCK_VERIFY_EVERY_STARTS (1 to 1,000,000) and
  // BRANNOCK_VERIFY_EVERY_DAYS (1 to 3,650); a value out of range or not a number gives the default.
  static VerifySettings fromEnvironment();
};

class VerifiedFiles {
 public:
  static constexpr const char* kFileName = ".tesselVerified.dat";
  static constexpr std::uint32_t kFormatVersion = 1;

  struct Entry {
    platform::FileIdentity identity;
    std::array<std::uint8_t, 16> md5{};
  };

  // Why the record on disk is not used.
  enum class Loaded { record, missing, damaged, otherInstallation, otherVersion, notOwn };
  static const char* describe(Loaded loaded);

  // A listed file the comparison read, and what the record learns of it.
  struct Hashed {
    const std::string* path = nullptr;  // as listed
    bool recordable = false;            // unchanged while it was read, and settled before
    Entry entry;                        // when recordable
  };

  VerifiedFiles() = default;
  VerifiedFiles(const VerifiedFiles&) = delete;
  VerifiedFiles& operator=(const VerifiedFiles&) = delete;

  // Reads the record of the installation at `root` (which ends with a separator) and decides
  // whether this start may take files from it. Returns what was found on disk.
  Loaded open(const std::string& root, const VerifySettings& settings,
              platform::FileTime now = platform::currentTime());
  bool isOpen() const { return !m_root.empty(); }
  // Whether this start reads every file in full.
  bool fullCheck() const { return m_fullCheck; }

  // The entry of `listedPath` when the file there still has the recorded identity and this start
  // may trust the record; null otherwise.
  const Entry* trusted(const std::string& listedPath, const platform::FileIdentity& now) const;
  // The same for the comparison, from any thread while it runs: an entry it returns is kept.
  const Entry* take(const std::string& listedPath, const platform::FileIdentity& now);

  // After the comparison: what it took, and what it hashed and found `recordable`, becomes the
  // record, and nothing else.
  void finishComparison(const std::vector<Hashed>& hashed);

  // A listed file the launcher has just written and verified at `md5` (32 hexadecimal digits;
  // anything else is not recorded) takes its place in the record. Safe from any thread.
  void learnWritten(const std::string& listedPath, const std::string& fullPath, const std::string& md5);

  // Records `entry` for `listedPath` as it is given, by whoever knows what the file was verified as.
  void put(const std::string& listedPath, const Entry& entry);

  // Writes the record when it changed since it was opened or last saved. False when it can't.
  bool save();

  // Files taken without reading, and files hashed, by the last comparison.
  std::size_t taken() const { return m_taken; }
  std::size_t hashed() const { return m_hashed; }
  std::size_t size() const;

  // The record file's bytes for what is held now (the format of docs/reliability.md).
  std::string serialize() const;

 private:
  // An entry, and whether the comparison running now took it. Marked in place by the workers
  // that take files: a start that takes every file builds no list of them.
  struct Held {
    Held() = default;
    explicit Held(const Entry& held) : entry(held) {}
    Entry entry;
    mutable std::atomic<bool> taken{false};
  };

  // The entry held for `listedPath` when this start may trust it and `now` is its identity.
  const Held* find(const std::string& listedPath, const platform::FileIdentity& now) const;
  Loaded parse(const std::string& bytes, const platform::FileIdentity& rootIdentity);

  std::string m_root;
  platform::FileIdentity m_rootIdentity;
  bool m_fullCheck = true;
  std::uint32_t m_quickStarts = 0;   // starts since the last full check
  std::int64_t m_lastFullCheck = 0;  // seconds since 1970
  std::size_t m_taken = 0;
  std::size_t m_hashed = 0;
  bool m_dirty = false;
  mutable std::mutex m_mutex;  // m_entries and m_dirty once the comparison is over
  std::unordered_map<std::string, Held> m_entries;
  // The record's bytes as read, while the entries are still the ones they hold: saved again with
  // a new header instead of written out anew.
  std::string m_asRead;
};

// 32 lower-case hexadecimal digits into 16 bytes (files::hexOf spells them back); false for
// anything else (also upper case, which the comparison never takes as equal to a computed digest).
bool md5FromHex(const std::string& hex, std::array<std::uint8_t, 16>& md5);

}  // namespace manifest
