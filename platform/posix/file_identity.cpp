#include "platform/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace platform {

namespace {

FileTime timeOf(const struct timespec& t) {
  return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

bool fromStat(const char* path, FileIdentity& identity) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  identity.regularFile = S_ISREG(st.st_mode);
  identity.size = static_cast<std::int64_t>(st.st_size);
  identity.modified = timeOf(st.st_mtim);
  identity.changed = timeOf(st.st_ctim);
  identity.volume = static_cast<std::uint64_t>(st.st_dev);
  identity.idLow = static_cast<std::uint64_t>(st.st_ino);
  identity.idHigh = 0;
  return true;
}

#ifdef STATX_BASIC_STATS
// A kernel older than 4.11, or a sandbox that filters the call, has no statx; stat then tells
// the same fields (nanoseconds included).
std::atomic<bool> g_statxMissing{false};

FileTime timeOf(const struct statx_timestamp& t) {
  return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::uint32_t>(t.tv_nsec)};
}

bool fromStatx(const char* path, FileIdentity& identity) {
  struct statx st;
  if (statx(AT_FDCWD, path, 0, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_INO, &st) != 0) {
    if (errno == ENOSYS || errno == EPERM) {
      g_statxMissing = true;
      return fromStat(path, identity);
    }
    return false;
  }
  FileIdentity found;
  found.regularFile = (st.stx_mask & STATX_TYPE) && S_ISREG(st.stx_mode);
  found.size = static_cast<std::int64_t>(st.stx_size);
  // A file system that keeps no change time (or no inode number) leaves the field zero: the
  // comparison then rests on the others, as on Windows' FAT volumes.
  if (st.stx_mask & STATX_MTIME) found.modified = timeOf(st.stx_mtime);
  if (st.stx_mask & STATX_CTIME) found.changed = timeOf(st.stx_ctime);
  found.volume = static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
  if (st.stx_mask & STATX_INO) found.idLow = static_cast<std::uint64_t>(st.stx_ino);
  identity = found;
  return true;
}
#endif

}  // namespace

bool fileIdentity(const std::string& path, FileIdentity& identity) {
  if (path.empty()) return false;
#ifdef STATX_BASIC_STATS
  if (!g_statxMissing) return fromStatx(path.c_str(), identity);
#endif
  return fromStat(path.c_str(), identity);
}

FileTime currentTime() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return timeOf(now);
}

bool setModifiedTime(const std::string& path, const FileTime& time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(time.seconds);
  times[1].tv_nsec = static_cast<long>(time.nanoseconds);
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

OwnFileRead readOwnFile(const std::string& path, std::size_t limit, std::string& bytes) {
  // O_NOFOLLOW: a link in the record's place is refused, never followed to what it names. O_NONBLOCK:
  // a pipe of that name must not keep the opening waiting for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OwnFileRead::missing;
    return errno == ELOOP ? OwnFileRead::notOwn : OwnFileRead::failed;
  }
  struct stat st;
  OwnFileRead outcome = OwnFileRead::read;
  if (fstat(fd, &st) != 0) {
    outcome = OwnFileRead::failed;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    outcome = OwnFileRead::notOwn;
  } else if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
    outcome = OwnFileRead::tooLarge;
  } else {
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = read(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // A file that grew or shrank while it was read is not the file that was looked at.
    char more;
    if (done != content.size() || read(fd, &more, 1) != 0) {
      outcome = OwnFileRead::failed;
    } else {
      bytes = std::move(content);
    }
  }
  close(fd);
  return outcome;
}

}  // namespace platform
