#include "platform/named_objects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <new>

// Every object is a small POSIX shared memory segment. Who holds it is told by open-file-
// description locks on the segment: each holder keeps a shared lock for as long as it has the
// object open, and the system drops the lock when the holder closes it or ends, however it ends.
// An opener that gets the exclusive lock is therefore alone with the object, which is then either
// new or left over by holders that ended without closing; either way it starts afresh, all zero,
// as the Windows object would after its last handle closed. A closer that gets the exclusive lock
// is the last holder and removes the name.
//
// The mutex is a robust, process-shared, recursive pthread mutex, so an owner that dies hands it
// on. An event is a state word woken through a shared futex: nothing is held while waiting on it,
// so a waiter that dies can't stall anyone (a process-shared condition variable can't promise
// that: a waiter killed inside it may leave it unable to signal others).

namespace platform {

namespace {

constexpr int kOpenAttempts = 64;

std::string posixName(const std::string& name) {
  static const std::string kGlobal = "Global\\";
  if (name.compare(0, kGlobal.size(), kGlobal) == 0) return "/" + name.substr(kGlobal.size());
  return "/" + name;
}

bool lockSegment(int fd, short type, bool wait) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // the whole object, whatever its size
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// True while the name still names the object open on `fd` (a last holder may have removed it
// between our open and our lock).
bool sameObject(int fd, const std::string& name) {
  struct stat mine, named;
  if (fstat(fd, &mine) != 0) return false;
  int probe = shm_open(name.c_str(), O_RDONLY, 0);
  if (probe < 0) return false;
  bool same = fstat(probe, &named) == 0 && mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
  ::close(probe);  // closing another description leaves our lock alone
  return same;
}

struct Segment {
  int fd = -1;
  bool fresh = false;  // we are alone with it: `size` zero bytes, held exclusively until shared
};

// Opens the named segment and holds it. With `create`, a missing one is made; without, one that
// no process holds counts as missing (and its left-over name is removed).
OpenResult openSegment(const std::string& name, std::size_t size, bool create, Segment& segment) {
  segment = Segment();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = -1;
    if (create) {
      fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno != EEXIST) return OpenResult::failed;
    }
    if (fd < 0) {
      fd = shm_open(name.c_str(), O_RDWR, 0);
      if (fd < 0) {
        if (errno != ENOENT) return OpenResult::failed;
        if (!create) return OpenResult::missing;
        continue;  // its last holder removed it between our two calls
      }
    }
    if (lockSegment(fd, F_WRLCK, false)) {
      if (!sameObject(fd, name)) {
        ::close(fd);
        continue;
      }
      if (!create) {
        shm_unlink(name.c_str());
        ::close(fd);
        return OpenResult::missing;
      }
      if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return OpenResult::failed;
      }
      segment.fd = fd;
      segment.fresh = true;
      return OpenResult::opened;
    }
    if (!lockSegment(fd, F_RDLCK, true)) {
      ::close(fd);
      return OpenResult::failed;
    }
    if (!sameObject(fd, name)) {
      ::close(fd);
      continue;
    }
    segment.fd = fd;
    return OpenResult::opened;
  }
  return OpenResult::failed;
}

// A fresh segment is set up; from now on others may hold it too. The downgrade is atomic.
bool shareSegment(int fd) { return lockSegment(fd, F_RDLCK, false); }

void closeSegment(int& fd, const std::string& name) {
  if (fd < 0) return;
  if (lockSegment(fd, F_WRLCK, false) && sameObject(fd, name)) shm_unlink(name.c_str());
  ::close(fd);
  fd = -1;
}

std::size_t segmentSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}

// Maps `size` bytes when the segment has at least that many (one of another kind by the same
// name would fault past its end).
void* mapSegment(int fd, std::size_t size) {
  if (size == 0 || segmentSize(fd) < size) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

struct MutexState {
  pthread_mutex_t mutex;
};

struct EventState {
  std::atomic<std::uint32_t> signalled;
  std::uint32_t manualReset;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the event word is shared between processes");

std::uint32_t* futexWord(EventState* state) { return reinterpret_cast<std::uint32_t*>(&state->signalled); }

void wakeAll(EventState* state) {
  syscall(SYS_futex, futexWord(state), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Waits for the event up to `deadline`; an automatic one is taken (reset) by the waiter it wakes.
bool waitEvent(EventState* state, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (state->manualReset) {
      if (state->signalled.load() != 0) return true;
    } else {
      std::uint32_t set = 1;
      if (state->signalled.compare_exchange_strong(set, 0)) return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    struct timespec relative;
    relative.tv_sec = static_cast<time_t>(left / 1000000000);
    relative.tv_nsec = static_cast<long>(left % 1000000000);
    // Returns at once when the word is no longer 0; wakes, time-outs and signals loop back.
    syscall(SYS_futex, futexWord(state), FUTEX_WAIT, 0, &relative, nullptr, 0);
  }
}

}  // namespace

// --- SharedMemory ---------------------------------------------------------------------------

SharedMemory::~SharedMemory() { close(); }

bool SharedMemory::openOrCreate(const std::string& name, std::size_t size) {
  close();
  m_name = posixName(name);
  Segment segment;
  if (size == 0 || openSegment(m_name, size, true, segment) != OpenResult::opened) return false;
  m_fd = segment.fd;
  if (segment.fresh && !shareSegment(m_fd)) {
    close();
    return false;
  }
  return true;
}

bool SharedMemory::isOpen() const { return m_fd >= 0; }

unsigned char* SharedMemory::map() {
  if (m_fd < 0) return nullptr;
  if (m_view) return m_view;
  std::size_t size = segmentSize(m_fd);  // the whole block, as its creator made it
  void* p = mapSegment(m_fd, size);
  if (!p) return nullptr;
  m_view = static_cast<unsigned char*>(p);
  m_mappedSize = size;
  return m_view;
}

void SharedMemory::close() {
  if (m_view) munmap(m_view, m_mappedSize);
  m_view = nullptr;
  m_mappedSize = 0;
  closeSegment(m_fd, m_name);
}

// --- NamedMutex -----------------------------------------------------------------------------

NamedMutex::~NamedMutex() { close(); }

bool NamedMutex::openOrCreate(const std::string& name) {
  close();
  m_name = posixName(name);
  Segment segment;
  if (openSegment(m_name, sizeof(MutexState), true, segment) != OpenResult::opened) return false;
  m_fd = segment.fd;
  m_shared = mapSegment(m_fd, sizeof(MutexState));
  if (!m_shared) {
    close();
    return false;
  }
  if (segment.fresh) {
    auto* state = new (m_shared) MutexState;
    pthread_mutexattr_t attributes;
    bool ok = pthread_mutexattr_init(&attributes) == 0;
    ok = ok && pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
         pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
         pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
         pthread_mutex_init(&state->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!ok || !shareSegment(m_fd)) {
      close();
      return false;
    }
  }
  return true;
}

bool NamedMutex::isOpen() const { return m_shared != nullptr; }

bool NamedMutex::lock() {
  if (!m_shared) return false;
  pthread_mutex_t* mutex = &static_cast<MutexState*>(m_shared)->mutex;
  int r = pthread_mutex_lock(mutex);
  if (r == EOWNERDEAD) {
    // The owner ended while holding it: taken over as if it had been released.
    return pthread_mutex_consistent(mutex) == 0;
  }
  return r == 0;
}

void NamedMutex::unlock() {
  if (m_shared) pthread_mutex_unlock(&static_cast<MutexState*>(m_shared)->mutex);
}

void NamedMutex::close() {
  // Never destroyed: other processes may hold it, and a fresh open initialises it anew.
  if (m_shared) munmap(m_shared, sizeof(MutexState));
  m_shared = nullptr;
  closeSegment(m_fd, m_name);
}

// --- NamedEvent -----------------------------------------------------------------------------

NamedEvent::~NamedEvent() { close(); }

bool NamedEvent::createOrOpen(const std::string& name, Reset reset, bool initiallySet) {
  close();
  m_name = posixName(name);
  Segment segment;
  if (openSegment(m_name, sizeof(EventState), true, segment) != OpenResult::opened) return false;
  m_fd = segment.fd;
  m_shared = mapSegment(m_fd, sizeof(EventState));
  if (!m_shared) {
    close();
    return false;
  }
  if (segment.fresh) {
    auto* state = new (m_shared) EventState;
    state->manualReset = reset == Reset::manual ? 1 : 0;
    state->signalled.store(initiallySet ? 1 : 0);
    if (!shareSegment(m_fd)) {
      close();
      return false;
    }
  }
  return true;
}

OpenResult NamedEvent::openExisting(const std::string& name) {
  close();
  m_name = posixName(name);
  Segment segment;
  OpenResult result = openSegment(m_name, sizeof(EventState), false, segment);
  if (result != OpenResult::opened) return result;
  m_fd = segment.fd;
  m_shared = mapSegment(m_fd, sizeof(EventState));
  if (!m_shared) {
    close();
    return OpenResult::failed;
  }
  m_waitOnly = true;
  return OpenResult::opened;
}

bool NamedEvent::isOpen() const { return m_shared != nullptr; }

bool NamedEvent::set() {
  if (!m_shared || m_waitOnly) return false;
  auto* state = static_cast<EventState*>(m_shared);
  state->signalled.store(1);
  wakeAll(state);
  return true;
}

bool NamedEvent::reset() {
  if (!m_shared || m_waitOnly) return false;
  static_cast<EventState*>(m_shared)->signalled.store(0);
  return true;
}

void NamedEvent::close() {
  if (m_shared) munmap(m_shared, sizeof(EventState));
  m_shared = nullptr;
  m_waitOnly = false;
  closeSegment(m_fd, m_name);
}

bool waitForAll(const std::vector<const NamedEvent*>& events, std::chrono::milliseconds timeout) {
  if (events.empty()) return false;
  for (const NamedEvent* e : events) {
    if (!e || !e->m_shared) return false;
  }
  // Nobody can reset them while we wait, so one after the other is the same as all at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const NamedEvent* e : events) {
    if (!waitEvent(static_cast<EventState*>(e->m_shared), deadline)) return false;
  }
  return true;
}

}  // namespace platform
