#include "platform/named_objects.h"

#include "platform/win/win32.h"  // before any other system header

#include <algorithm>

namespace platform {

namespace {

void closeHandle(void*& handle) {
  if (handle) CloseHandle(static_cast<HANDLE>(handle));
  handle = nullptr;
}

}  // namespace

std::string namedObjectPath(const std::string& name) { return name; }

// --- SharedMemory ---------------------------------------------------------------------------

SharedMemory::~SharedMemory() { close(); }

bool SharedMemory::openOrCreate(const std::string& name, std::size_t size) {
  close();
  std::wstring wide = win::widen(name);
  HANDLE h = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, wide.c_str());
  if (!h) {
    // Backed by the paging file; a new section is all zero.
    const unsigned long long bytes = size;
    h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(bytes >> 32),
                           static_cast<DWORD>(bytes & 0xFFFFFFFFu), wide.c_str());
  }
  m_handle = h;
  return h != nullptr;
}

bool SharedMemory::isOpen() const { return m_handle != nullptr; }

unsigned char* SharedMemory::map() {
  if (!m_handle) return nullptr;
  if (m_view) return m_view;
  void* view = MapViewOfFile(static_cast<HANDLE>(m_handle), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (!view) return nullptr;
  // The section's own size is not exposed; the view covers it, rounded up to whole pages.
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(view, &info, sizeof info) == 0) {
    UnmapViewOfFile(view);
    return nullptr;
  }
  m_view = static_cast<unsigned char*>(view);
  m_mappedSize = info.RegionSize;
  return m_view;
}

void SharedMemory::close() {
  if (m_view) UnmapViewOfFile(m_view);
  m_view = nullptr;
  m_mappedSize = 0;
  closeHandle(m_handle);
}

// --- NamedMutex -----------------------------------------------------------------------------

NamedMutex::~NamedMutex() { close(); }

bool NamedMutex::openOrCreate(const std::string& name) {
  close();
  std::wstring wide = win::widen(name);
  HANDLE h = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, wide.c_str());
  // Creating also opens one that another process made in the meantime.
  if (!h) h = CreateMutexW(nullptr, FALSE, wide.c_str());
  m_handle = h;
  return h != nullptr;
}

bool NamedMutex::isOpen() const { return m_handle != nullptr; }

bool NamedMutex::lock() {
  if (!m_handle) return false;
  DWORD r = WaitForSingleObject(static_cast<HANDLE>(m_handle), INFINITE);
  // An abandoned mutex is ours now; what it guarded may be half done, and the protocols above
  // carry on regardless.
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

bool NamedMutex::lockFor(std::chrono::milliseconds timeout) {
  if (!m_handle) return false;
  const long long ms = timeout.count() < 0 ? 0 : static_cast<long long>(timeout.count());
  const DWORD wait = ms >= 0xFFFFFFFELL ? 0xFFFFFFFEu : static_cast<DWORD>(ms);
  DWORD r = WaitForSingleObject(static_cast<HANDLE>(m_handle), wait);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

void NamedMutex::unlock() {
  if (m_handle) ReleaseMutex(static_cast<HANDLE>(m_handle));
}

void NamedMutex::close() { closeHandle(m_handle); }

// --- NamedEvent -----------------------------------------------------------------------------

NamedEvent::~NamedEvent() { close(); }

bool NamedEvent::createOrOpen(const std::string& name, Reset reset, bool initiallySet) {
  close();
  m_handle = CreateEventW(nullptr, reset == Reset::manual, initiallySet, win::widen(name).c_str());
  return m_handle != nullptr;
}

OpenResult NamedEvent::openExisting(const std::string& name) {
  close();
  m_handle = OpenEventW(SYNCHRONIZE, FALSE, win::widen(name).c_str());
  if (m_handle) return OpenResult::opened;
  return GetLastError() == ERROR_FILE_NOT_FOUND ? OpenResult::missing : OpenResult::failed;
}

bool NamedEvent::isOpen() const { return m_handle != nullptr; }

bool NamedEvent::set() { return m_handle && SetEvent(static_cast<HANDLE>(m_handle)); }

bool NamedEvent::reset() { return m_handle && ResetEvent(static_cast<HANDLE>(m_handle)); }

void NamedEvent::close() { closeHandle(m_handle); }

bool waitForAll(const std::vector<const NamedEvent*>& events, std::chrono::milliseconds timeout) {
  if (events.empty()) return false;
  std::vector<HANDLE> handles;
  for (const NamedEvent* e : events) {
    if (!e || !e->m_handle) return false;
    handles.push_back(static_cast<HANDLE>(e->m_handle));
  }
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  // Nobody can reset these events while we wait, so waiting for them in groups of at most
  // MAXIMUM_WAIT_OBJECTS is the same as waiting for all of them at once.
  for (std::size_t start = 0; start < handles.size(); start += MAXIMUM_WAIT_OBJECTS) {
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, handles.size() - start));
    const ULONGLONG now = GetTickCount64();
    const DWORD remaining = now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 0xFFFFFFFEu));
    DWORD r = WaitForMultipleObjects(count, handles.data() + start, TRUE, remaining);
    if (r >= WAIT_OBJECT_0 + count) return false;  // time-out, failure or (for a mutex) abandoned
  }
  return true;
}

}  // namespace platform
