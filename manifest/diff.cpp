#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

#include "manifest/manifest.h"
#include "manifest/verified_files.h"
#include "platform/debug.h"
#include "platform/file_identity.h"
#include "platform/fs.h"
#include "platform/program.h"
#include "platform/storable_path.h"
#include "files/fileutil.h"
#include "files/digest.h"
#include "files/md5.h"

namespace manifest {

std::int64_t localFileSize(const std::string& path) {
  if (!files::isFile(path)) return 0;
  platform::InputFile file(path);
  return file.isOpen() ? file.size() : -1;
}

std::string localFileMd5(const std::string& path) {
  if (!files::isFile(path)) return {};
  return files::getFileMd5(path);
}

std::int64_t localFileTime(const std::string& path) {
  std::int64_t seconds = 0;
  if (!files::isFile(path) || !platform::modificationTime(path, seconds)) return 0;
  return seconds;
}

bool isContainedPath(const std::string& path) {
  if (path.empty()) return true;
  if (path[0] == '/' || path[0] == '\\') return false;  // rooted, UNC, \\?\ and \\.\ device paths
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return false;  // C:\x and the drive-relative C:x
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    // Windows drops trailing dots and blanks from a name, so ". ." and "..." may mean "..".
    size_t dots = 0;
    bool onlyDotsAndBlanks = end > start;
    for (size_t i = start; i < end; ++i) {
      if (path[i] == '.')
        ++dots;
      else if (path[i] != ' ')
        onlyDotsAndBlanks = false;
    }
    if (onlyDotsAndBlanks && dots >= 2) return false;
    start = end + 1;
  }
  return true;
}

namespace {

// What the diff found for one listed file.
struct FileCheck {
  const std::string* path = nullptr;  // as listed
  const std::string* md5 = nullptr;   // as listed
  std::int64_t len = 0;
  std::int64_t timestamp = 0;
  std::string localMd5;
  std::int64_t localSize = 0;
  std::int64_t localTime = 0;
  // A large listed file whose installed copy has another length has changed whatever its digest:
  // the read that hashes it also cuts it into chunks, for building the new one from it.
  bool cutWhenResized = false;
  std::shared_ptr<files::ChunkIndex> chunks;
};

// What one asset's check found besides a match: refused paths, files read, the file that differs.
struct AssetFindings {
  std::vector<const std::string*> refused;     // listed paths that would leave the root
  std::vector<const std::string*> unstorable;  // listed paths the system can't store
  std::vector<VerifiedFiles::Hashed> hashed;   // what the record learns, with a record
  bool differs = false;
  bool content = false;
  FileCheck file;  // the file that differs
};

// One asset's verdict, worked out on any worker and reported in map order afterwards. Findings
// are made only for an asset that has any: when every file is taken from the record, the check
// of tens of thousands of assets is a pointer each.
struct AssetCheck {
  const std::string* key = nullptr;
  const ManifestAsset* asset = nullptr;
  std::unique_ptr<AssetFindings> findings;

  AssetFindings& found() {
    if (!findings) findings = std::make_unique<AssetFindings>();
    return *findings;
  }
};

// A file whose last change lies this close to the moment its hashing began may change again within
// the same tick of the file system's clock, keeping its times: such a file is hashed again next
// time rather than recorded. Without a change time the modification time must do, and FAT keeps
// that to 2 seconds.
constexpr std::int64_t kSettledNanoseconds = 100000000;
constexpr std::int64_t kSettledWithoutChangeTime = 2000000000;

std::int64_t nanosecondsBetween(const platform::FileTime& earlier, const platform::FileTime& later) {
  const std::int64_t seconds = later.seconds - earlier.seconds;
  if (seconds > 1000) return INT64_MAX / 2;
  if (seconds < -1000) return INT64_MIN / 2;
  return seconds * 1000000000 + static_cast<std::int64_t>(later.nanoseconds) -
         static_cast<std::int64_t>(earlier.nanoseconds);
}

bool settledBefore(const platform::FileIdentity& file, const platform::FileTime& started) {
  const bool hasChangeTime = file.changed != platform::FileTime{};
  const platform::FileTime& last = hasChangeTime ? file.changed : file.modified;
  return nanosecondsBetween(last, started) >= (hasChangeTime ? kSettledNanoseconds : kSettledWithoutChangeTime);
}

// Probes one listed file; true when its installed copy matches. With a record, a file that still
// has its recorded identity is taken at its recorded digest without being read, and a file that
// is read tells the record what it was found to be.
bool matches(const std::string& root, FileCheck& check, VerifiedFiles* record, AssetCheck& asset) {
  const std::string full = files::withNativeSeparators(root + *check.path);
  platform::FileIdentity before;
  const bool known = record && platform::fileIdentity(full, before) && before.regularFile;
  if (known) {
    if (const VerifiedFiles::Entry* entry = record->take(*check.path, before)) {
      check.localSize = before.size;
      // Compared as bytes: the listed digest matches only in the lower case hashing spells.
      std::array<std::uint8_t, 16> listed;
      if (check.localSize == check.len && md5FromHex(*check.md5, listed) && listed == entry->md5) return true;
      check.localMd5 = files::hexOf(entry->md5);
      check.localTime = localFileTime(full);
      return false;
    }
  }
  const platform::FileTime started = known ? platform::currentTime() : platform::FileTime{};
  check.localSize = localFileSize(full);
  if (check.cutWhenResized && check.localSize != check.len && check.localSize >= files::kChunkedFileThreshold &&
      check.len >= files::kChunkedFileThreshold) {
    auto chunks = std::make_shared<files::ChunkIndex>();
    check.localMd5 = files::Md5Hasher::instance().fileMd5(full, *chunks);
    if (!check.localMd5.empty()) check.chunks = std::move(chunks);
  } else {
    check.localMd5 = localFileMd5(full);
  }
  if (known && !check.localMd5.empty()) {
    // Recorded only when nothing changed the file while it was read, and it had settled before.
    VerifiedFiles::Hashed found{check.path, false, {}};
    platform::FileIdentity after;
    if (platform::fileIdentity(full, after) && after == before && before.size == check.localSize &&
        settledBefore(before, started) && md5FromHex(check.localMd5, found.entry.md5)) {
      found.recordable = true;
      found.entry.identity = before;
    }
    asset.found().hashed.push_back(found);
  }
  if (check.localMd5 == *check.md5 && check.localSize == check.len) return true;
  check.localTime = localFileTime(full);
  return false;
}

template <typename Listed>
FileCheck checkOf(const Listed& listed) {
  FileCheck check;
  check.path = &listed.path;
  check.md5 = &listed.md5;
  check.len = listed.len;
  check.timestamp = listed.timestamp;
  return check;
}

// A listed path is used only when it stays inside the installation and the system can store it
// (a name it can't store would fail every update for ever). False after noting the refusal.
bool usablePath(const std::string& path, AssetCheck& check) {
  if (!isContainedPath(path)) {
    check.found().refused.push_back(&path);
    return false;
  }
  if (!platform::isStorableRelativePath(path)) {
    check.found().unstorable.push_back(&path);
    return false;
  }
  return true;
}

void differs(AssetCheck& check, FileCheck& file, bool content) {
  AssetFindings& found = check.found();
  found.differs = true;
  found.content = content;
  found.file = std::move(file);
}

void examine(const std::string& root, AssetCheck& check, VerifiedFiles* record) {
  const ManifestAsset& asset = *check.asset;
  if (!usablePath(asset.path, check)) return;
  if (!asset.compressed) {
    FileCheck file = checkOf(asset);
    file.cutWhenResized = true;
    if (!matches(root, file, record, check)) differs(check, file, false);
    return;
  }
  for (const auto& [name, entry] : asset.content) {
    if (!usablePath(entry.path, check)) continue;
    FileCheck file = checkOf(entry);
    if (!matches(root, file, record, check)) {
      differs(check, file, true);
      return;  // the first difference decides; later entries are not probed
    }
  }
}

// Hashing dominates the diff, and assets are independent: spread them over the cores.
void examineAll(const std::string& root, std::vector<AssetCheck>& checks, unsigned threads, VerifiedFiles* record) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<size_t>(threads, checks.size()));
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < checks.size();) examine(root, checks[i], record);
  };
  auto helper = [&] {
    platform::ThreadSignalStack signalStack;
    work();
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(helper);
    } catch (const std::system_error&) {
      break;  // fewer workers is still correct
    }
  }
  work();
  for (auto& t : pool) t.join();
}

}  // namespace

diff_map ModuleManifest::genDiff() { return genDiff(files::installDirectory()); }

diff_map ModuleManifest::genDiff(const std::string& root, unsigned threads, VerifiedFiles* record) {
  std::vector<AssetCheck> checks(assets.size());
  size_t at = 0;
  for (const auto& [key, asset] : assets) {
    checks[at].key = &key;
    checks[at].asset = &asset;
    ++at;
  }
  examineAll(root, checks, threads, record);
  if (record) {
    std::vector<VerifiedFiles::Hashed> hashed;
    size_t files = 0;
    for (const AssetCheck& check : checks) files += check.findings ? check.findings->hashed.size() : 0;
    hashed.reserve(files);
    for (AssetCheck& check : checks) {
      if (!check.findings) continue;
      hashed.insert(hashed.end(), check.findings->hashed.begin(), check.findings->hashed.end());
      std::vector<VerifiedFiles::Hashed>().swap(check.findings->hashed);
    }
    record->finishComparison(hashed);
  }

  diff_map diff;
  std::int64_t total = 0;
  for (const AssetCheck& check : checks) {
    if (!check.findings) continue;
    const AssetFindings& found = *check.findings;
    for (const std::string* path : found.refused) {
      debugLine("ModuleManifest::genDiff refused path outside the installation: %s\n", path->c_str());
    }
    for (const std::string* path : found.unstorable) {
      debugLine("ModuleManifest::genDiff refused path the system can't store: %s\n", path->c_str());
    }
    if (!found.differs) continue;
    const FileCheck& f = found.file;
    debugLine("ModuleManifest::genDiff path: %s md5: %s bit.second.md5: %s\n", f.path->c_str(), f.localMd5.c_str(),
              f.md5->c_str());
    debugLine("ModuleManifest::genDiff path: %s len: %lld bit.second.len: %lld\n", f.path->c_str(),
              static_cast<long long>(f.localSize), static_cast<long long>(f.len));
    debugLine(found.content ? "ModuleManifest::genDiff path: %s fTime: %lld bit.second.timestamp: %lld\n\n"
                            : "ModuleManifest::genDiff path: %s fTime: %lld valueA.timestamp: %lld\n\n",
              f.path->c_str(), static_cast<long long>(f.localTime + 60), static_cast<long long>(f.timestamp));
    diff.emplace(*check.key, DiffEntry{*check.asset, 2, f.chunks});
    // Listed lengths are outside input: saturate rather than wrap into a small or negative total.
    if (__builtin_add_overflow(total, check.asset->len, &total)) {
      total = check.asset->len > 0 ? INT64_MAX : INT64_MIN;
    }
  }
  debugLine("ModuleManifest::genDiff diff_map\n");
  for (const auto& entry : diff) debugLine("ModuleManifest::genDiff %s\n", entry.first.c_str());
  totalDiffBytes = total;
  return diff;
}

}  // namespace manifest
