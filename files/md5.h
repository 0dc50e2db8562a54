// MD5 of a whole local file, as 32 lower-case hexadecimal digits.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "files/chunking.h"

namespace files {

class Md5Hasher {
 public:
  // The single process-wide record, created empty on first use.
  static Md5Hasher& instance();

  // Loads the system's MD5 primitives (Cryptdll.dll on Windows), once for the process
  // (files/digest.h). False when the library or one of its three entry points is missing.
  bool load();
  bool isLoaded() const { return m_loaded; }

  // The file's digest, or the empty text when it can't be opened or read whole. The file is
  // streamed in blocks, so memory stays small whatever its size.
  std::string fileMd5(const std::string& path) const;
  // The same, and in the same read the file's chunks (files/chunking.h), cut on a thread of
  // their own beside the hashing. `chunks` is left empty when the digest is.
  std::string fileMd5(const std::string& path, ChunkIndex& chunks) const;

 private:
  Md5Hasher() = default;
  // Reads and hashes the file; each block also goes to `alsoTo` when one is given.
  std::string digest(const std::string& path,
                     const std::function<void(std::shared_ptr<const std::string>)>& alsoTo) const;
  bool m_loaded = false;
};

// Md5Hasher::instance().fileMd5 on a copy of the path.
std::string getFileMd5(const std::string& path);

}  // namespace files
