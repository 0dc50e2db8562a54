#include "platform/named_objects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

// Every object is a small POSIX shared memory segment of the user's own, named after the Windows
// name with the user id appended ("Global\KvBrannock_fmn" of user 1000 is /KvBrannock_fmn.1000),
// created 0600 and opened without following links. One that another user owns, or that is no
// plain segment of a sane size, is treated as absent: the caller goes without that object.
//
// Who holds an object is told by open-file-description record locks (fcntl F_OFD_SETLK, whole
// segment): each holder keeps a read lock for as long as it has the object open, and the system
// drops the lock when the holder closes it or ends, however it ends. An opener that gets the write
// lock is alone with the object: every earlier holder has gone. A closer that gets the write lock
// is the last holder and removes the name; so does a process that ends through exitProcess, for
// the objects it still holds. (OFD locks are used rather than flock because a write lock turns
// into a read lock in one step: nobody can slip in while an opener sets a new object up.)
//
// An opener that is alone sets every object up afresh, the block included: under the lock rule
// every member holds what it has open, so text found by an opener that is alone was left by a
// member that has ended (a launcher killed after it wrote its status), and keeping it would make
// the next launcher step aside for nobody. The block is emptied to zero bytes of the asked size;
// the mutex and the events, whose state means nothing once their holders have gone, start anew.
//
// The mutex is a robust, process-shared, recursive pthread mutex, so an owner that dies hands it
// on. An event is a state word woken through a shared futex: nothing is held while waiting on it,
// so a waiter that dies can't stall anyone (a process-shared condition variable can't promise
// that: a waiter killed inside it may leave it unable to signal others).

namespace platform {

namespace {

constexpr int kOpenAttempts = 64;
// Objects of the family are 11,841 bytes at most; anything far larger is not one of ours, and
// mapping it whole would only cost address space.
constexpr off_t kLargestObject = 1 << 20;
// An opener sets a new object up in microseconds while it holds the write lock; one held for
// longer than this belongs to a holder that is stuck or hostile, and we go without the object.
constexpr auto kSetUpWait = std::chrono::seconds(5);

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

// A read lock, waiting a bounded time for an opener that sets the object up.
bool shareLockBounded(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kSetUpWait;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (lockSegment(fd, F_RDLCK, false)) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

int openFlags() { return O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK; }

// Gives the object `size` bytes backed by memory now. A shared memory object only sized (with
// ftruncate) gets its pages when they are first touched, and on a full /dev/shm that first store
// into the mapping raises SIGBUS: no error to act on, the process just dies. Reserved here, a
// lack of room is an error of the open instead. Reserving pages that exist changes nothing, so
// any holder may do it; the size only grows.
bool reservePages(int fd, std::size_t size) {
  if (size == 0) return true;
  for (;;) {
    const int result = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (result == 0) return true;
    if (result != EINTR) return false;
  }
}

// The segment on `fd` is ours to use: a regular file of this user, of a size we could have made.
bool ownedAndSane(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
  if (st.st_size < 0 || st.st_size > kLargestObject) return false;
  // Ours, but readable or writable by others (made by hand, or under an old rule): close it up.
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) return false;
  return true;
}

// True while the name still names the object open on `fd` (a last holder may have removed it
// between our open and our lock).
bool sameObject(int fd, const std::string& name) {
  struct stat mine, named;
  if (fstat(fd, &mine) != 0) return false;
  int probe = shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (probe < 0) return false;
  bool same = fstat(probe, &named) == 0 && mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
  ::close(probe);  // closing another description leaves our lock alone
  return same;
}

std::size_t segmentSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::size_t>(st.st_size);
}

// The objects this process holds, so that an exit through exitProcess can remove those it holds
// last (the family's hub keeps its channels open until the process ends). A descriptor is listed
// from its open, before it takes any lock, until it is closed; once the process is ending no new
// one is listed, so every lock this process holds is known to the exit.
struct Held {
  int fd;
  std::string name;
};
std::mutex g_heldMutex;
std::vector<Held>* g_held = new std::vector<Held>;  // never destroyed: exits may come from any thread
// Set once, under the list's mutex; read without it by openers that have just taken a lock.
std::atomic<bool> g_ending{false};

void releaseAtNormalExit();

// Opens under way. The exit waits a moment for them (at most a second: an opener waits for
// nobody but a peer setting an object up): an opener that made an object and is cut off by the
// end of the process before it could list it would leave that object behind.
std::atomic<int> g_opening{0};
struct InFlight {
  InFlight() { ++g_opening; }
  ~InFlight() { --g_opening; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

bool remember(int fd, const std::string& name) {
  std::lock_guard<std::mutex> guard(g_heldMutex);
  if (g_ending) return false;
  // Programs that end by returning from main or by exit() (tools, tests) leave nothing either.
  static const bool registered = std::atexit(releaseAtNormalExit) == 0;
  (void)registered;
  g_held->push_back(Held{fd, name});
  return true;
}

// Taken off the list and closed in one step: a descriptor off the list but still open would hold
// its lock unseen, and an exit in between would take the object for another process's and leave
// its name behind.
void closeListed(int fd) {
  std::lock_guard<std::mutex> guard(g_heldMutex);
  for (auto it = g_held->begin(); it != g_held->end(); ++it) {
    if (it->fd == fd) {
      g_held->erase(it);
      break;
    }
  }
  ::close(fd);
}

// An opener that took its lock after the exit began gives the object up again: the exit may be
// trying to find out whether this process is the object's last holder, and a lock taken by one
// of our own threads a moment later would leave the name behind for good. Removes a name that it
// finds nobody else holds (so nothing this process made outlives it).
bool givenUpAtExit(int fd, const std::string& name) {
  if (!g_ending.load()) return false;
  if (lockSegment(fd, F_WRLCK, false) && sameObject(fd, name)) {
    shm_unlink(name.c_str());
  } else {
    lockSegment(fd, F_UNLCK, false);
  }
  return true;
}

struct Segment {
  int fd = -1;
  bool alone = false;  // no other holder: held with the write lock until shared
};

// Opens the named segment and holds it. With `create`, a missing one is made; without, one that
// no process holds counts as missing (and its left-over name is removed). Another user's object,
// a link, a directory or anything else that is not a plain segment of ours counts as missing.
OpenResult openSegment(const std::string& name, std::size_t size, bool create, Segment& segment) {
  const InFlight opening;
  segment = Segment();
  // Once the process is ending nothing new is made: the exit has removed, or is removing, what
  // this process holds last, and a name made now could be cut off by the end of the process
  // before it is removed again. (Counted as under way first, so the exit either sees this opener
  // and waits for it, or this opener sees the exit.)
  if (g_ending.load()) return OpenResult::failed;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = -1;
    bool madeIt = false;
    if (create) {
      fd = shm_open(name.c_str(), openFlags() | O_CREAT | O_EXCL, 0600);
      madeIt = fd >= 0;
      if (fd < 0 && errno != EEXIST) return OpenResult::failed;
      // The umask may have taken bits the owner needs.
      if (fd >= 0 && fchmod(fd, 0600) != 0) {
        ::close(fd);
        return OpenResult::failed;
      }
    }
    if (fd < 0) {
      fd = shm_open(name.c_str(), openFlags(), 0);
      if (fd < 0) {
        if (errno == ENOENT) {
          if (!create) return OpenResult::missing;
          continue;  // its last holder removed it between our two calls
        }
        // A link (ELOOP), a directory (EISDIR) or another user's object we may not open.
        return OpenResult::missing;
      }
    }
    if (!ownedAndSane(fd)) {
      ::close(fd);
      return OpenResult::missing;
    }
    if (!remember(fd, name)) {
      // The process is ending: nothing new, and nothing it just made, outlives it.
      if (madeIt) shm_unlink(name.c_str());
      ::close(fd);
      return OpenResult::failed;
    }
    if (lockSegment(fd, F_WRLCK, false)) {
      if (!sameObject(fd, name)) {
        closeListed(fd);
        continue;
      }
      if (!create) {
        shm_unlink(name.c_str());
        closeListed(fd);
        return OpenResult::missing;
      }
      // Nobody holds it: whatever it holds was left by a holder that has gone. Cut to nothing and
      // grown again with its pages reserved (reservePages), it is all zero bytes.
      if (ftruncate(fd, 0) != 0 || !reservePages(fd, size)) {
        // A full /dev/shm: the object counts as absent, and a name we made goes again.
        if (madeIt) shm_unlink(name.c_str());
        closeListed(fd);
        return OpenResult::missing;
      }
      if (givenUpAtExit(fd, name)) {
        closeListed(fd);
        return OpenResult::failed;
      }
      segment.fd = fd;
      segment.alone = true;
      return OpenResult::opened;
    }
    if (!shareLockBounded(fd)) {
      closeListed(fd);
      return OpenResult::failed;
    }
    if (!sameObject(fd, name)) {
      closeListed(fd);
      continue;
    }
    // A peer may have sized the object without reserving its pages. Not "missing": that would
    // read as a registration whose owner has gone.
    if (!reservePages(fd, segmentSize(fd)) || givenUpAtExit(fd, name)) {
      closeListed(fd);
      return OpenResult::failed;
    }
    segment.fd = fd;
    return OpenResult::opened;
  }
  return OpenResult::failed;
}

// An object set up alone is ready; from now on others may hold it too. The change is atomic.
bool shareSegment(int fd) { return lockSegment(fd, F_RDLCK, false); }

void closeSegment(int& fd, const std::string& name) {
  if (fd < 0) return;
  if (lockSegment(fd, F_WRLCK, false) && sameObject(fd, name)) shm_unlink(name.c_str());
  closeListed(fd);
  fd = -1;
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
// Peers of either word size map the same 8 bytes: the state word at 0, the kind at 4.
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && sizeof(EventState) == 8 &&
                  offsetof(EventState, manualReset) == 4,
              "the event's layout");

std::uint32_t* futexWord(EventState* state) { return reinterpret_cast<std::uint32_t*>(&state->signalled); }

void wakeAll(EventState* state) { syscall(SYS_futex, futexWord(state), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0); }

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

// The user id in the names is its decimal digits, the same from builds of either word size.
static_assert(sizeof(uid_t) == sizeof(std::uint32_t) && static_cast<uid_t>(-1) > 0,
              "uid_t is an unsigned 32-bit number");

std::string namedObjectPath(const std::string& name) {
  static const std::string kGlobal = "Global\\";
  const std::string bare = name.compare(0, kGlobal.size(), kGlobal) == 0 ? name.substr(kGlobal.size()) : name;
  return "/" + bare + "." + std::to_string(static_cast<std::uint32_t>(geteuid()));
}

namespace {

// Removes the names of the objects this process holds last; from now on nothing new is listed.
// Called with the list's mutex held.
void releaseHeld() {
  g_ending = true;
  // Several records of this process may hold one object (a heartbeat tick's beside the hub's);
  // their locks would keep each other from finding out who is last, so all but one let go.
  std::vector<std::pair<struct stat, const Held*>> objects;
  for (const Held& held : *g_held) {
    struct stat st;
    if (fstat(held.fd, &st) != 0) continue;
    bool seen = false;
    for (const auto& object : objects)
      seen = seen || (object.first.st_dev == st.st_dev && object.first.st_ino == st.st_ino);
    if (seen) {
      lockSegment(held.fd, F_UNLCK, false);
    } else {
      objects.emplace_back(st, &held);
    }
  }
  // An opener of ours still under way may hold a lock for a moment; it gives it up on its own
  // (givenUpAtExit), so while one is under way a refused write lock is tried again, briefly.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (const auto& object : objects) {
    const Held& held = *object.second;
    bool last = lockSegment(held.fd, F_WRLCK, false);
    while (!last && g_opening.load() > 0 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      last = lockSegment(held.fd, F_WRLCK, false);
    }
    // Still held by another process: left to its last holder.
    if (last && sameObject(held.fd, held.name)) shm_unlink(held.name.c_str());
  }
  // The descriptors stay open (threads may still use the mappings) and close with the process;
  // the write locks keep late openers off the objects until then.
}

void releaseAtNormalExit() {
  {
    std::lock_guard<std::mutex> guard(g_heldMutex);
    g_ending = true;
  }
  // From here on no opener lists what it opens: it lets it go (and removes what it made). Those
  // already past their listing finish first, or the exit would find their locks in its way.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (g_opening.load() > 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> guard(g_heldMutex);
  releaseHeld();
}

}  // namespace

// Threads may go on for a moment. One that made an object and lists it only now learns that the
// process is ending and removes it again; one that opens an existing object does not list it and
// lets it go.
void releaseNamedObjectsAtExit() { releaseAtNormalExit(); }

// --- SharedMemory ---------------------------------------------------------------------------

SharedMemory::~SharedMemory() { close(); }

bool SharedMemory::openOrCreate(const std::string& name, std::size_t size) {
  close();
  m_name = namedObjectPath(name);
  Segment segment;
  if (size == 0 || openSegment(m_name, size, true, segment) != OpenResult::opened) return false;
  m_fd = segment.fd;
  if (segment.alone && !shareSegment(m_fd)) {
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
  m_name = namedObjectPath(name);
  Segment segment;
  if (openSegment(m_name, sizeof(MutexState), true, segment) != OpenResult::opened) return false;
  m_fd = segment.fd;
  m_shared = mapSegment(m_fd, sizeof(MutexState));
  if (!m_shared) {
    close();
    return false;
  }
  if (segment.alone) {
    // Whatever a left-over mutex says (even locked by a thread long gone), nobody holds it now.
    std::memset(m_shared, 0, sizeof(MutexState));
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

namespace {

bool taken(pthread_mutex_t* mutex, int result) {
  if (result == EOWNERDEAD) {
    // The owner ended while holding it: taken over as if it had been released.
    return pthread_mutex_consistent(mutex) == 0;
  }
  return result == 0;
}

}  // namespace

bool NamedMutex::lock() {
  if (!m_shared) return false;
  pthread_mutex_t* mutex = &static_cast<MutexState*>(m_shared)->mutex;
  return taken(mutex, pthread_mutex_lock(mutex));
}

bool NamedMutex::lockFor(std::chrono::milliseconds timeout) {
  if (!m_shared) return false;
  pthread_mutex_t* mutex = &static_cast<MutexState*>(m_shared)->mutex;
  // Tries instead of a timed wait: holders keep the mutex for microseconds, and trylock is the
  // form whose owner-died result every tool that follows locks understands (ThreadSanitizer
  // misreads one from pthread_mutex_timedlock or _clocklock).
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    const int result = pthread_mutex_trylock(mutex);
    if (result != EBUSY) return taken(mutex, result);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

void NamedMutex::unlock() {
  if (m_shared) pthread_mutex_unlock(&static_cast<MutexState*>(m_shared)->mutex);
}

void NamedMutex::close() {
  // Never destroyed: other processes may hold it, and an opener that is alone sets it up anew.
  if (m_shared) munmap(m_shared, sizeof(MutexState));
  m_shared = nullptr;
  closeSegment(m_fd, m_name);
}

// --- NamedEvent -----------------------------------------------------------------------------

NamedEvent::~NamedEvent() { close(); }

bool NamedEvent::createOrOpen(const std::string& name, Reset reset, bool initiallySet) {
  close();
  m_name = namedObjectPath(name);
  Segment segment;
  if (openSegment(m_name, sizeof(EventState), true, segment) != OpenResult::opened) return false;
  m_fd = segment.fd;
  m_shared = mapSegment(m_fd, sizeof(EventState));
  if (!m_shared) {
    close();
    return false;
  }
  if (segment.alone) {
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
  m_name = namedObjectPath(name);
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
