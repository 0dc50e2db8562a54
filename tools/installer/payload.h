// The payload that makes marlInstall.exe self-extracting: the files of a release, appended to the
// program's own bytes and found again through a fixed-size trailer at the very end of the file.
// Both systems run such a file unchanged (the loader reads what the headers describe and ignores
// the rest), and the carrier never has to know where its program part ends.
//
//   per file   u32 path length, the path (UTF-8, "/" between names, relative to the installation
//              directory), u64 size, i64 modification time (seconds since 1970-01-01 UTC), the
//              file's bytes
//   trailer    u64 offset of the first file's record, u64 number of files, 8 bytes "MarlPak1"
//
// All numbers little-endian. The paths are carried as given: the installer judges them.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.h"

// A file to carry: its path in the payload and where its bytes are now.
struct PayloadSource {
  std::string path;  // "/" between names
  std::string file;  // full path on this system
  std::int64_t modified = 0;
};

// Writes `stub`'s bytes followed by the payload of `sources`, in their order, to `output`, and
// makes it executable where that is a file mode. The file is written beside `output` first and
// renamed over it once whole, so a failed run leaves no half installer (and `output` may be the
// stub itself). Empty on success, else what failed, beginning with the file concerned.
std::string writeSelfExtractor(const std::string& stub, const std::vector<PayloadSource>& sources,
                               const std::string& output);

struct PayloadEntry {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  std::uint64_t offset = 0;  // of the file's bytes in the carrier
};

// The payload of a carrier file, read through its trailer. Every record's header is read and
// checked against the file's length when the reader is made, before any byte is extracted.
class PayloadReader {
 public:
  explicit PayloadReader(const std::string& carrier);

  // Empty when the payload was read whole; otherwise why there is none to use.
  const std::string& error() const { return m_error; }
  const std::vector<PayloadEntry>& entries() const { return m_entries; }

  // Copies one entry's bytes to `out`; false on a read or write error.
  bool copyTo(const PayloadEntry& entry, platform::OutputFile& out);

 private:
  std::string readIndex(const std::string& carrier, std::vector<PayloadEntry>& entries);

  std::ifstream m_in;
  std::string m_error;
  std::vector<PayloadEntry> m_entries;
};
