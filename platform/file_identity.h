// What tells one file on disk from every other, and from itself after a change: its size, its
// times to the nanosecond where the system keeps them, and its id on its volume. A record of files
// already verified compares these instead of reading the files again.
//
// Every edit, copy, patch or restore changes at least one of them: writing moves the change time
// (which no ordinary program can set back, unlike the modification time), and a file put in the
// place of another has an id of its own. Windows lets a privileged program set the change time,
// and nothing stops a program that forges times and ids on purpose; a periodic full check is the
// answer to that, not this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct FileTime {
  std::int64_t seconds = 0;  // since 1970-01-01 00:00 UTC; negative before
  std::uint32_t nanoseconds = 0;

  bool operator==(const FileTime& other) const { return seconds == other.seconds && nanoseconds == other.nanoseconds; }
  bool operator!=(const FileTime& other) const { return !(*this == other); }
};

struct FileIdentity {
  bool regularFile = false;  // false for a directory or a device
  std::int64_t size = 0;
  FileTime modified;
  // Set by the system on every change of content or metadata (POSIX ctime, Windows ChangeTime).
  // Zero where the file system keeps none (FAT); the other fields must then tell alone.
  FileTime changed;
  std::uint64_t volume = 0;
  // The file's number on its volume: an inode, or Windows' 128-bit file id (its 64-bit file index
  // where the system offers no more).
  std::uint64_t idLow = 0;
  std::uint64_t idHigh = 0;

  bool operator==(const FileIdentity& other) const {
    return regularFile == other.regularFile && size == other.size && modified == other.modified &&
           changed == other.changed && volume == other.volume && idLow == other.idLow && idHigh == other.idHigh;
  }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of what `path` names, links followed. False when it can't be told (missing, no
// access); then `identity` is unchanged.
bool fileIdentity(const std::string& path, FileIdentity& identity);

// The system's clock now, on the scale of the times above.
FileTime currentTime();

// Sets the modification time as precisely as the file system keeps it (as a tool that restores
// files from a backup does). The change time moves to now: no ordinary program can set it.
bool setModifiedTime(const std::string& path, const FileTime& time);

// Outcome of reading a file that only this user can have written.
enum class OwnFileRead {
  read,
  missing,
  // Not this user's alone: a link or reparse point, not a regular file, owned by another user,
  // or writable by others (POSIX group or other write permission).
  notOwn,
  tooLarge,  // above the limit given
  failed,    // could not be opened or read whole
};

// Reads the whole file at `path` into `bytes` when it is a regular file of this user's own,
// opened without following a link, and holds at most `limit` bytes.
OwnFileRead readOwnFile(const std::string& path, std::size_t limit, std::string& bytes);

}  // namespace platform
