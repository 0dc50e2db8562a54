#include "platform/fs.h"
#include "platform/posix/home.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

// Sizes, offsets and times pass through off_t and time_t whole: a build where either had 32 bits
// (a 32-bit one without large-file support) would cut files at 2 GiB.
static_assert(sizeof(off_t) == 8 && sizeof(decltype(stat::st_size)) == 8, "64-bit file sizes and offsets");
static_assert(sizeof(time_t) == 8, "64-bit file times");

namespace posix {

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace posix

namespace {

// mkdir -p: like the Windows folder call's create flag, the data folder is made when missing.
bool makeDirectories(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeDirectories(path.substr(0, slash))) return false;
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

std::string programFilesFolder() {
  std::string folder;
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    folder = data;
  } else {
    std::string home = posix::homeDirectory();
    if (home.empty()) return {};
    folder = home + "/.local/share";
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!makeDirectories(folder)) return {};
  return folder;
}

// The same per-user data folder that stands in for the program-files folder: on Linux the game
// itself lives in a folder of the user's.
std::string userStateFolder() { return programFilesFolder(); }

std::string executablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

bool isRootedPath(const std::string& path) { return !path.empty() && path[0] == '/'; }

FileKind fileKind(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return FileKind::missing;
  return S_ISDIR(st.st_mode) ? FileKind::directory : FileKind::file;
}

Occupant occupantOf(const std::string& path) {
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0) return Occupant::nothing;
  if (S_ISREG(st.st_mode)) return Occupant::file;
  if (S_ISLNK(st.st_mode)) return Occupant::link;
  if (!S_ISDIR(st.st_mode)) return Occupant::other;
  DIR* dir = opendir(path.c_str());
  if (!dir) return Occupant::directory;
  bool empty = true;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty ? Occupant::emptyDirectory : Occupant::directory;
}

bool removeDirectory(const std::string& path) { return !path.empty() && rmdir(path.c_str()) == 0; }

std::int64_t freeSpace(const std::string& path) {
  struct statvfs st;
  std::int64_t free = -1;
  if (!path.empty() && statvfs(path.c_str(), &st) == 0) {
    free = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  }
  return injected::limitFreeSpace(free);
}

bool modificationTime(const std::string& path, std::int64_t& seconds) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  seconds = static_cast<std::int64_t>(st.st_mtime);
  return true;
}

bool createDirectory(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

bool removeFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool setNormalAttributes(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return true;  // a link has no mode of its own to clear
  return (st.st_mode & S_IWUSR) ||
         fchmodat(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

namespace {
// Opening never waits: a pipe or a device may carry the name (opening a pipe waits for its
// other end, for ever), and only a regular file is taken (regularFileOnly).
int outputFlags(OutputFile::Create mode) {
  switch (mode) {
    case OutputFile::Create::newOnly:
      return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    case OutputFile::Create::appendExisting:
      return O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    case OutputFile::Create::replace:
      break;
  }
  return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;
}

// Keeps `fd` only when it is open on a regular file, then lets its reads and writes wait as
// usual; otherwise closes it. Returns the descriptor, or -1.
int regularFileOnly(int fd) {
  if (fd < 0) return fd;
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

OutputFile::OutputFile(const std::string& path, Create mode)
    : m_fd(regularFileOnly(open(path.c_str(), outputFlags(mode), 0644))) {}

OutputFile::~OutputFile() { close(); }

bool OutputFile::isOpen() const { return m_fd >= 0; }

bool OutputFile::write(const void* data, std::size_t count) {
  if (m_fd < 0 || m_failed) return false;
  if (!injected::chargeWrite(count)) {
    errno = ENOSPC;
    m_failed = true;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    ssize_t n = ::write(m_fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      m_failed = true;
      return false;
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool OutputFile::sync() {
  if (m_fd < 0 || m_failed) return false;
  return fsync(m_fd) == 0;
}

bool OutputFile::close() {
  if (m_fd < 0) return !m_failed;
  bool ok = ::close(m_fd) == 0 && !m_failed;
  m_fd = -1;
  m_failed = !ok;
  return ok;
}

bool setModificationTime(const std::string& path, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// A directory opens fine for reading on POSIX but is no file to read; a pipe would hold the read
// (and its opening) for ever, and a device may never end.
InputFile::InputFile(const std::string& path, Share)
    : m_fd(regularFileOnly(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY))) {
  if (m_fd >= 0) posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

InputFile::~InputFile() {
  if (m_fd >= 0) close(m_fd);
}

bool InputFile::isOpen() const { return m_fd >= 0; }

std::int64_t InputFile::size() const {
  struct stat st;
  if (m_fd < 0 || fstat(m_fd, &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::ptrdiff_t InputFile::read(void* buffer, std::size_t count) {
  if (m_fd < 0) return -1;
  for (;;) {
    ssize_t n = ::read(m_fd, buffer, count);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

std::ptrdiff_t InputFile::readAt(std::int64_t offset, void* buffer, std::size_t count) {
  if (m_fd < 0 || offset < 0) return -1;
  for (;;) {
    ssize_t n = ::pread(m_fd, buffer, count, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

DirectoryReader::DirectoryReader(const std::string& directory)
    : m_directory(directory), m_handle(opendir(directory.c_str())) {}

DirectoryReader::~DirectoryReader() {
  if (m_handle) closedir(static_cast<DIR*>(m_handle));
}

bool DirectoryReader::isOpen() const { return m_handle != nullptr; }

bool DirectoryReader::next(DirectoryEntry& entry) {
  if (!m_handle || m_error) return false;
  errno = 0;
  const dirent* d = readdir(static_cast<DIR*>(m_handle));
  if (!d) {
    m_error = errno;
    return false;
  }
  entry.name = d->d_name;
  entry.isLink = d->d_type == DT_LNK;
  entry.isDirectory = d->d_type == DT_DIR;
  if (d->d_type == DT_UNKNOWN) {
    // File systems that don't say in the listing: asked of the name itself.
    struct stat st;
    const std::string full = m_directory + "/" + entry.name;
    if (lstat(full.c_str(), &st) == 0) {
      entry.isLink = S_ISLNK(st.st_mode);
      entry.isDirectory = S_ISDIR(st.st_mode);
    }
  }
  // Links count as what they point at, as they do for the Windows search.
  if (entry.isLink) entry.isDirectory = fileKind(m_directory + "/" + entry.name) == FileKind::directory;
  return true;
}

}  // namespace platform
