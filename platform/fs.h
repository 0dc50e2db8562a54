// File-system services in one neutral form. Every path is UTF-8; the Windows backend converts to
// UTF-16 at each system call, the POSIX backend passes the bytes through.
//
// Error convention of platform/: a service returns a bool (true: done) or, where callers act on
// the reason, the system's error code as an int (0: done); a failed query gives the empty text or
// a sentinel named at the function. Nothing throws across this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr char kForeignSeparator = '/';
inline constexpr const char* kTextLineEnd = "\r\n";  // what a text-mode write makes of "\n"
#else
inline constexpr char kPathSeparator = '/';
inline constexpr char kForeignSeparator = '\\';
inline constexpr const char* kTextLineEnd = "\n";
#endif

// The system's folder for 32-bit programs, created if it is missing, without a trailing
// separator; empty when the system names none. Linux: ${XDG_DATA_HOME:-$HOME/.local/share}.
std::string programFilesFolder();

// The user's own folder for what a program keeps about this user, outside any installation,
// without a trailing separator; empty when the system names none. Windows: the user's profile
// folder; elsewhere the user's data folder, ${XDG_DATA_HOME:-$HOME/.local/share}, created if
// missing.
std::string userStateFolder();

// Full path of the running executable; empty when the system does not say.
std::string executablePath();

// Longer than two characters, an ASCII letter, then ":". The rest is not looked at.
inline bool startsWithDriveLetter(const std::string& path) {
  return path.size() > 2 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
         path[1] == ':';
}

// True when the path does not depend on the current or the executable's directory: a drive
// letter on Windows, a leading "/" elsewhere.
bool isRootedPath(const std::string& path);

enum class FileKind { missing, file, directory };

// What the path names, following links.
FileKind fileKind(const std::string& path);

// What stands at a path, a link at its last component not followed: the launcher may put a file
// in place of nothing, a file, a link or an empty directory; anything else (a directory with
// entries, a device, a socket, a pipe) is the user's and never removed.
enum class Occupant { nothing, file, link, emptyDirectory, directory, other };
Occupant occupantOf(const std::string& path);

// Deletes an empty directory; false when it can't (also when it has entries or is missing).
bool removeDirectory(const std::string& path);

// Bytes the calling user may still write on the volume that holds `path` (an existing file or
// directory); -1 when the system does not say.
std::int64_t freeSpace(const std::string& path);

// Last modification time in seconds since 1970-01-01 00:00 UTC; false when it can't be read.
bool modificationTime(const std::string& path, std::int64_t& seconds);

// Creates one directory level; false when it can't (also when it exists already).
bool createDirectory(const std::string& path);

// Deletes a file; false when it can't (also when it is missing).
bool removeFile(const std::string& path);

// Clears read-only and similar attributes so that the file can be replaced or deleted. A link is
// left as it is, and never followed to what it points at.
bool setNormalAttributes(const std::string& path);

// Moves `from` over `to` in one step, replacing `to`; both lie in the same directory.
bool replaceFile(const std::string& from, const std::string& to);

// Sets the last modification time (release tools keep the times of what they publish).
bool setModificationTime(const std::string& path, std::int64_t seconds);

// Creates or replaces the file with `data`; false when it can't be written whole. The bytes go to
// a new hidden file beside `path` (".<name>.<random>.new", made new, never opened through an
// existing name) that is then moved over `path`: readers see the old content or the new one, a
// failure leaves `path` as it was, and a link or a pipe at `path` is replaced, never written
// through.
bool writeWholeFile(const std::string& path, const std::string& data);

// A file opened for reading; closed when the object goes.
// Opening never waits, and only a regular file opens: a pipe, a device or a directory of that
// name is refused.
class InputFile {
 public:
  enum class Share { read, readWrite };
  explicit InputFile(const std::string& path, Share share = Share::readWrite);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool isOpen() const;
  // Size in bytes, or -1 when it can't be told.
  std::int64_t size() const;
  // Reads up to `count` bytes; returns how many were read, 0 at the end, -1 on a read error.
  std::ptrdiff_t read(void* buffer, std::size_t count);
  // Reads up to `count` bytes from `offset`, as read does. Where the next read() starts after it
  // is not defined: a file is read either in order or by offset.
  std::ptrdiff_t readAt(std::int64_t offset, void* buffer, std::size_t count);

 private:
#ifdef _WIN32
  void* m_handle;
#else
  int m_fd;
#endif
};

// A file created (or emptied) for writing; closed when the object goes.
class OutputFile {
 public:
  // Opening never waits (a pipe of that name would hold it for ever), and anything but a regular
  // file is refused.
  enum class Create {
    replace,  // a file of that name is emptied and written anew
    // The file must not exist yet: it is made new, never opened through an existing file or a
    // link (symbolic link, Windows reparse point) of that name, which could lead outside the
    // folder it is made in. Opening fails when the name is taken.
    newOnly,
    // An existing regular file, written at its end: continues a kept partial download. Like
    // newOnly it never opens through a link or reparse point; a missing name fails.
    appendExisting,
  };
  explicit OutputFile(const std::string& path, Create mode = Create::replace);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool isOpen() const;
  // Writes all `count` bytes; false on a write error.
  bool write(const void* data, std::size_t count);
  // Asks the system to put what was written on the disk before it returns (a record that must
  // survive a power cut); false when it can't.
  bool sync();
  // Flushes to the file and closes it; false when anything written was lost.
  bool close();

 private:
#ifdef _WIN32
  void* m_handle;
#else
  int m_fd;
#endif
  bool m_failed = false;
};

// Faults for tests of a lane that can't mount a small disk (Windows under wine), read once from
// the environment: BRANNOCK_FAULT_WRITE_LIMIT=<n> lets the process write n bytes through
// OutputFile in all, and every later write fails as on a full disk; BRANNOCK_FAULT_DISK_FREE=<n>
// makes freeSpace() report at most n bytes. Without them nothing changes.
namespace injected {
bool chargeWrite(std::size_t bytes);
std::int64_t limitFreeSpace(std::int64_t systemFree);
}  // namespace injected

struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;  // a directory, or a link that leads to one
  // A symbolic link, junction or mount point: its name leads elsewhere, possibly back up the
  // tree. Walks that clean up or count never go through one.
  bool isLink = false;
};

// One directory's entries in the order the system gives them, "." and ".." included where the
// system reports them. Closed when the object goes.
class DirectoryReader {
 public:
  explicit DirectoryReader(const std::string& directory);
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // False when the directory could not be opened (missing, no access, not a directory).
  bool isOpen() const;
  // The next entry; false at the end or on an error, told apart by error().
  bool next(DirectoryEntry& entry);
  // 0 after a clean end, else the system's error code that stopped the listing.
  int error() const { return m_error; }

 private:
  std::string m_directory;
  void* m_handle = nullptr;
  int m_error = 0;
#ifdef _WIN32
  bool m_pending = false;  // the first entry comes with opening the search
  DirectoryEntry m_first;
#endif
};

}  // namespace platform
