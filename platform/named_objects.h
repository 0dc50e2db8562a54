// Named kernel objects that the processes of the game family share: a block of shared memory, a
// mutex and events. Names are given in the Windows form ("Global\Name"). Windows uses the objects
// of that name, machine-wide. Elsewhere each user has objects of its own: "Global\" is dropped, a
// leading "/" added and the user id appended, so the block "Global\KvBrannock_fmn" of user 1000 is
// the POSIX shared memory object "/KvBrannock_fmn.1000" (namedObjectPath). There an object is
// created 0600; one that another user owns, a link or anything but a plain segment of a sane size
// counts as absent (opening fails, or OpenResult::missing), so the caller goes without it.
//
// An object lives while some process holds it open, as on Windows: the last close removes it
// (elsewhere also the end of the process, through exitProcess or exit()). One whose holders all
// ended without closing is taken over by the next open: its mutex, its event state and its block
// start afresh (a block is emptied to the size asked for: text nobody holds was left by a member
// that has ended, as on Windows, where the block goes with its last handle).
// Every object is released when its owner object goes. docs/channel.md tells a program of the
// family what it must do to take part.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The name the system knows the object by: the Windows name itself on Windows; elsewhere
// "/<name without Global\>.<effective user id>" (a POSIX shared memory name).
std::string namedObjectPath(const std::string& name);

// Outcome of opening an object that must exist already.
enum class OpenResult { opened, missing, failed };

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Opens the named block for reading and writing, or creates it with `size` zero bytes when no
  // process holds one. An existing block keeps the size its creator gave it.
  bool openOrCreate(const std::string& name, std::size_t size);
  bool isOpen() const;
  // Maps the whole block for reading and writing; the address, or nullptr on failure.
  unsigned char* map();
  // Bytes that may be used from the mapped address: the block's size where the system tells it,
  // else the size of the mapped region. 0 when not mapped.
  std::size_t mappedSize() const { return m_mappedSize; }
  // Unmaps and closes.
  void close();

 private:
  unsigned char* m_view = nullptr;
  std::size_t m_mappedSize = 0;
#ifdef _WIN32
  void* m_handle = nullptr;
#else
  int m_fd = -1;
  std::string m_name;
#endif
};

// A mutex that is recursive for its owning thread, as Windows mutexes are. When its owner ends
// while holding it, the next waiter gets it as if it had been released.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Opens the named mutex, creating it (not owned) when no process holds it.
  bool openOrCreate(const std::string& name);
  bool isOpen() const;
  // Waits without time-out. False only when the mutex is not open or the system fails.
  bool lock();
  // Waits at most `timeout`. False on time-out, when the mutex is not open or the system fails.
  // For short critical sections: a holder that never lets go (stuck, or a hostile process of the
  // same user) then costs the caller one failed operation instead of its whole run.
  bool lockFor(std::chrono::milliseconds timeout);
  void unlock();
  void close();

 private:
#ifdef _WIN32
  void* m_handle = nullptr;
#else
  void* m_shared = nullptr;  // the mapped segment with the process-shared mutex
  int m_fd = -1;
  std::string m_name;
#endif
};

class NamedEvent {
 public:
  enum class Reset { manual, automatic };

  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Opens the named event, or creates it with `reset` and `initiallySet` when no process holds
  // it. An existing event keeps its kind and its current state.
  bool createOrOpen(const std::string& name, Reset reset, bool initiallySet);
  // Opens an event that some process holds, for waiting only (set and reset are not allowed).
  OpenResult openExisting(const std::string& name);
  bool isOpen() const;
  bool set();
  bool reset();
  void close();

 private:
  friend bool waitForAll(const std::vector<const NamedEvent*>& events, std::chrono::milliseconds timeout);
#ifdef _WIN32
  void* m_handle = nullptr;
#else
  void* m_shared = nullptr;  // the mapped segment with the event's state word
  int m_fd = -1;
  std::string m_name;
  bool m_waitOnly = false;
#endif
};

// Waits until every one of the (manual-reset) events is set, at most `timeout` in all. False on
// time-out, on any failure, and for an empty list. No other thread may reset them meanwhile:
// Windows can wait for at most 64 objects at once, so larger lists are waited for in turns.
bool waitForAll(const std::vector<const NamedEvent*>& events, std::chrono::milliseconds timeout);

}  // namespace platform
