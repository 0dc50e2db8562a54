// The file list that a file server publishes: every game file with its length, MD5 digest, time
// stamp and path below the installation directory, loaded from a local JSON copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/chunking.h"

namespace manifest {

class VerifiedFiles;

// Error convention of this folder: a list that can't be read or parsed gives a manifest whose
// isValid() is false (the reason in one diagnostic line); probes of installed files return the
// sentinels named beside each (0, -1, the empty text). Nothing throws; a refused path is one
// diagnostic line and the rest of the list goes on.

// What a file list may hold once loaded: far above any real release (the sample release lists
// about 5,000 files), far below what would exhaust a player's memory (a list of a million empty
// assets, 13 MiB of text, took 394 MiB). A list above either is refused while it is parsed, with
// one diagnostic line, and is invalid like any list that can't be read.
inline constexpr std::size_t kMaxListedEntries = 200000;  // listed assets and their content files
inline constexpr std::size_t kMaxJsonValues = 4000000;    // values and member names in the whole text

struct ContentFile {
  std::int64_t len = 0;
  std::string md5;
  std::int64_t timestamp = 0;
  std::string path;
};

struct ManifestAsset {
  std::int64_t len = 0;
  std::int64_t timestamp = 0;
  std::string md5;
  std::string path;
  bool compressed = false;
  std::int32_t downloadState = 0;
  std::unordered_map<std::string, ContentFile> content;
};

// One listed asset whose installed copy is missing or differs.
struct DiffEntry {
  ManifestAsset asset;
  std::int32_t kind = 2;
  // The installed copy's chunks, when the diff cut them in the read that hashed it: a large file
  // whose length changed (files/chunking.h). Null otherwise.
  std::shared_ptr<const files::ChunkIndex> installedChunks = nullptr;
};

using diff_map = std::unordered_map<std::string, DiffEntry>;

class ModuleManifest {
 public:
  // Where the loader's two messages go; standard output unless a tool wants them elsewhere.
  using MessageSink = void (*)(const std::string& message, void* context);

  // Loads the file at once when the path is not empty; the outcome is read with isValid().
  explicit ModuleManifest(const std::string& path, MessageSink sink = nullptr, void* sinkContext = nullptr);

  bool isValid() const { return valid; }

  // The listed assets whose installed copy under the installation directory differs in MD5 or
  // size; sets totalDiffBytes to the sum of their listed lengths.
  diff_map genDiff();
  // The same against another root, which must end with a path separator. `threads` 0 picks one
  // worker per core; the result and the diagnostic lines do not depend on it. With an opened
  // `record` (manifest/verified_files.h), files it vouches for are not read, and afterwards it
  // holds what this comparison verified.
  diff_map genDiff(const std::string& root, unsigned threads = 0, VerifiedFiles* record = nullptr);

  // Loading from text already in memory (what loading a file does after reading it).
  void loadFromText(const std::string& text);

  bool forceUpdate = false;
  bool forceAlert = false;
  std::int64_t totalDiffBytes = 0;
  std::string packageUrl;
  std::string remoteManifestUrl;
  std::unordered_map<std::string, ManifestAsset> assets;
  std::vector<std::string> searchPaths;

 private:
  void loadFromFile(const std::string& path);
  void message(const std::string& text) const;

  bool valid = false;
  MessageSink m_sink;
  void* m_sinkContext;
};

// The probes the diff takes of one installed file (full path).
std::int64_t localFileSize(const std::string& path);  // 0 when no file, -1 when it can't be opened
std::string localFileMd5(const std::string& path);    // empty when no file or not read whole
std::int64_t localFileTime(const std::string& path);  // 0 when no file

// True for a listed path that stays inside the installation directory: relative, no drive
// letter, no UNC or device prefix, and no ".." component (nor one of dots alone that Windows
// would read as one).
bool isContainedPath(const std::string& path);

}  // namespace manifest
