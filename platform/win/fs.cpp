/*
 * Does the program's file work through Win32: standard folders, queries and changes by path,
 * output, input and directory listing. Paths arrive narrow and are widened for the system; names
 * go back narrowed. The three classes each own one handle, opened in the constructor and released
 * by the destructor at the latest, and a failed open shows only in isOpen. A failed write or
 * listing step is remembered in the object, which then refuses further work of that kind.
 */
#include "platform/fs.h"

#include "platform/win/win32.h"  // before any other system header

#include <shlobj.h>

#include <cwchar>

namespace platform {

namespace {
// FILETIME counts 100 ns steps from 1601-01-01; the rest of the program counts seconds from 1970.
constexpr std::int64_t kEpochDifference = 11644473600LL;
}  // namespace

// Sizes and offsets reach the system whole in the 32-bit build too: GetFileSizeEx and
// SetFilePointerEx take 64-bit numbers, ReadFile's offset is two 32-bit halves.
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(ULARGE_INTEGER) == 8, "64-bit sizes and times");
static_assert(sizeof(OVERLAPPED::Offset) == 4 && sizeof(OVERLAPPED::OffsetHigh) == 4, "an offset's two halves");

std::string programFilesFolder() {
  // The 32-bit folder is where the game has always lived; the general one is the fallback on
  // systems that have no separate 32-bit folder.
  for (int folder : {CSIDL_PROGRAM_FILESX86, CSIDL_PROGRAM_FILES}) {
    wchar_t path[MAX_PATH] = {};
    // CSIDL_FLAG_CREATE makes the folder when it is absent, so a success names one that exists.
    if (SUCCEEDED(SHGetFolderPathW(nullptr, folder | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path))) {
      return win::narrow(path);
    }
  }
  return {};
}

std::string userStateFolder() {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
  return win::narrow(path);
}

std::string executablePath() {
  HMODULE self = GetModuleHandleW(nullptr);
  if (!self) return {};
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A result equal to the buffer's size means the path was cut, so 260 characters grow to 520,
    // then 1040, until it fits. On success n leaves out the terminator.
    if (n < path.size()) return win::narrow(path.c_str(), static_cast<int>(n));
    path.resize(path.size() * 2);
  }
}

bool isRootedPath(const std::string& path) { return startsWithDriveLetter(path); }

FileKind fileKind(const std::string& path) {
  DWORD attributes = GetFileAttributesW(win::widen(path).c_str());
  // Any failure of the query ends here, not just an absent name.
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::missing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::directory : FileKind::file;
}

bool modificationTime(const std::string& path, std::int64_t& seconds) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(win::widen(path).c_str(), GetFileExInfoStandard, &data)) return false;
  ULARGE_INTEGER t;
  t.LowPart = data.ftLastWriteTime.dwLowDateTime;
  t.HighPart = data.ftLastWriteTime.dwHighDateTime;
  // The fraction of a second is dropped: 116444736010000000 ticks give 11644473601 seconds, and
  // less the difference 1.
  seconds = static_cast<std::int64_t>(t.QuadPart / 10000000ULL) - kEpochDifference;
  return true;
}

bool createDirectory(const std::string& path) { return CreateDirectoryW(win::widen(path).c_str(), nullptr) != 0; }

Occupant occupantOf(const std::string& path) {
  const std::wstring wide = win::widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (path.empty() || attributes == INVALID_FILE_ATTRIBUTES) return Occupant::nothing;
  // Tested before the directory bit, which a junction carries as well; otherwise the listing below
  // would look into the folder it leads to.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Occupant::link;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Occupant::file;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((wide + L"\\*").c_str(), &found);
  // A folder that can't be listed is reported as occupied, so that unknown contents never pass for
  // empty.
  if (search == INVALID_HANDLE_VALUE) return Occupant::directory;
  bool empty = true;
  do {
    // Even an empty folder lists "." and "..", so only another name counts, and the first one
    // settles it.
    if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) {
      empty = false;
      break;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return empty ? Occupant::emptyDirectory : Occupant::directory;
}

// The system removes only an empty folder, so contents are never deleted along with it.
bool removeDirectory(const std::string& path) {
  return !path.empty() && RemoveDirectoryW(win::widen(path).c_str()) != 0;
}

std::int64_t freeSpace(const std::string& path) {
  ULARGE_INTEGER available;
  // -1 stands for unknown, as 0 is a real answer from a full disk. The figure asked for is what
  // this user may still use, quotas included.
  std::int64_t free = -1;
  if (!path.empty() && GetDiskFreeSpaceExW(win::widen(path).c_str(), &available, nullptr, nullptr)) {
    free = static_cast<std::int64_t>(available.QuadPart);
  }
  return injected::limitFreeSpace(free);
}

bool removeFile(const std::string& path) { return DeleteFileW(win::widen(path).c_str()) != 0; }

bool setNormalAttributes(const std::string& path) {
  // Replaces the whole attribute set; above all it clears read-only, which makes deleting or
  // replacing a file fail.
  return SetFileAttributesW(win::widen(path).c_str(), FILE_ATTRIBUTE_NORMAL) != 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
  // Returns once the move is on the disk. Copying is not allowed for, so a move to another volume
  // fails.
  return MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

OutputFile::OutputFile(const std::string& path, Create mode)
    // CREATE_NEW fails on any existing name, a symbolic link or junction included: nothing is
    // opened through it.
    // appendExisting opens the reparse point itself (never what it leads to) and then refuses it.
    : m_handle(CreateFileW(
          win::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
          mode == Create::newOnly          ? CREATE_NEW
          : mode == Create::appendExisting ? OPEN_EXISTING
                                           : CREATE_ALWAYS,
          mode == Create::appendExisting ? FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL,
          nullptr)) {
  if (m_handle == INVALID_HANDLE_VALUE) return;
  // A device name (CON, NUL, a pipe's path) is no file to write.
  if (mode != Create::appendExisting) {
    if (GetFileType(m_handle) != FILE_TYPE_DISK) {
      CloseHandle(m_handle);
      m_handle = INVALID_HANDLE_VALUE;
    }
    return;
  }
  // The checks ask the open handle, not the path, so they judge the very file that will be
  // written. A fresh handle stands at offset 0; without the seek to the end, appending would
  // overwrite the start.
  BY_HANDLE_FILE_INFORMATION info;
  LARGE_INTEGER zero{};
  if (!GetFileInformationByHandle(m_handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(m_handle) != FILE_TYPE_DISK || !SetFilePointerEx(m_handle, zero, nullptr, FILE_END)) {
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
  }
}

OutputFile::~OutputFile() { close(); }

bool OutputFile::isOpen() const { return m_handle != INVALID_HANDLE_VALUE; }

bool OutputFile::write(const void* data, std::size_t count) {
  if (!isOpen() || m_failed) return false;
  // The whole count is charged before the first byte goes out, so a refusal leaves nothing of this
  // call in the file.
  if (!injected::chargeWrite(count)) {
    SetLastError(ERROR_DISK_FULL);
    m_failed = true;
    return false;
  }
  const char* p = static_cast<const char*>(data);
  while (count > 0) {
    // WriteFile counts in 32 bits, so large data goes in pieces of at most 1 GiB: 2.5 GiB as 1, 1
    // and 0.5.
    DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    DWORD wrote = 0;
    // A success that wrote nothing counts as failure, or the loop would never end.
    if (!WriteFile(m_handle, p, chunk, &wrote, nullptr) || wrote == 0) {
      m_failed = true;
      return false;
    }
    p += wrote;
    count -= wrote;
  }
  return true;
}

bool OutputFile::sync() {
  if (!isOpen() || m_failed) return false;
  // A failed flush is not kept in m_failed, so close may still return true: check this result too.
  return FlushFileBuffers(m_handle) != 0;
}

bool OutputFile::close() {
  // A repeated call gives the first one's verdict again.
  if (!isOpen()) return !m_failed;
  // CloseHandle stands first so that the handle is released even after a failed write, which still
  // makes the result false.
  bool ok = CloseHandle(m_handle) && !m_failed;
  m_handle = INVALID_HANDLE_VALUE;
  m_failed = !ok;
  return ok;
}

bool setModificationTime(const std::string& path, std::int64_t seconds) {
  // The right to write attributes is enough to set a time, and backup semantics admit directories.
  HANDLE h = CreateFileW(win::widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ULARGE_INTEGER t;
  // The reverse of modificationTime: 0 becomes 116444736000000000 ticks.
  t.QuadPart = static_cast<ULONGLONG>(seconds + kEpochDifference) * 10000000ULL;
  FILETIME written;
  written.dwLowDateTime = t.LowPart;
  written.dwHighDateTime = t.HighPart;
  bool ok = SetFileTime(h, nullptr, nullptr, &written) != 0;
  CloseHandle(h);
  return ok;
}

// With Share::read the open fails while someone has the file open for writing, and keeps writers
// out afterwards. Neither mode lets the file be deleted or renamed meanwhile.
InputFile::InputFile(const std::string& path, Share share)
    : m_handle(CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                           share == Share::read ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)) {
  // A device name (CON, COM1, a pipe's path) is no file to read: it may never end.
  if (isOpen() && GetFileType(m_handle) != FILE_TYPE_DISK) {
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
  }
}

InputFile::~InputFile() {
  if (isOpen()) CloseHandle(m_handle);
}

bool InputFile::isOpen() const { return m_handle != INVALID_HANDLE_VALUE; }

std::int64_t InputFile::size() const {
  LARGE_INTEGER size;
  if (!isOpen() || !GetFileSizeEx(m_handle, &size)) return -1;
  return size.QuadPart;
}

// One call may deliver less than asked, at most 1 GiB, so callers loop until 0, the end of the
// file. The cap also keeps the count positive in a 32-bit ptrdiff_t.
std::ptrdiff_t InputFile::read(void* buffer, std::size_t count) {
  if (!isOpen()) return -1;
  DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
  DWORD got = 0;
  if (!ReadFile(m_handle, buffer, chunk, &got, nullptr)) return -1;
  return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t InputFile::readAt(std::int64_t offset, void* buffer, std::size_t count) {
  if (!isOpen() || offset < 0) return -1;
  DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
  OVERLAPPED at = {};
  // Offset 0x180000010 splits into 0x80000010 here and 1 in the high half.
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  // With an explicit offset, reading at or past the end is an error rather than a success of 0
  // bytes; it is turned into 0 to match read. The call also moves the file position, so a later
  // read goes on from there.
  if (!ReadFile(m_handle, buffer, chunk, &got, &at)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return static_cast<std::ptrdiff_t>(got);
}

namespace {
// dwReserved0 holds a reparse tag only when the reparse attribute is set, hence the order of the
// two tests.
DirectoryEntry entryOf(const WIN32_FIND_DATAW& data) {
  DirectoryEntry entry{win::narrow(data.cFileName), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
  // Symbolic links and junctions are name surrogates; other reparse points (a cloud file's
  // placeholder, a deduplicated file) are the file or folder itself.
  entry.isLink =
      (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(data.dwReserved0);
  return entry;
}
}  // namespace

DirectoryReader::DirectoryReader(const std::string& directory) : m_directory(directory) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(win::widen(directory + "\\*.*").c_str(), &data);
  // m_handle stays null on failure, and null, not INVALID_HANDLE_VALUE, is what the other methods
  // test for.
  if (h == INVALID_HANDLE_VALUE) return;
  m_handle = h;
  // Opening the search already yields an entry; it waits in m_first for the first call of next, or
  // it would be lost.
  m_first = entryOf(data);
  m_pending = true;
}

DirectoryReader::~DirectoryReader() {
  if (m_handle) FindClose(m_handle);
}

bool DirectoryReader::isOpen() const { return m_handle != nullptr; }

// Entries come in the system's order, "." and ".." among them.
bool DirectoryReader::next(DirectoryEntry& entry) {
  if (!m_handle || m_error) return false;
  if (m_pending) {
    m_pending = false;
    entry = std::move(m_first);
    return true;
  }
  WIN32_FIND_DATAW data;
  if (FindNextFileW(m_handle, &data)) {
    entry = entryOf(data);
    return true;
  }
  DWORD code = GetLastError();
  // The normal end leaves m_error alone; another code is kept, which tells a listing cut short
  // from a complete one, as both return false.
  if (code != ERROR_NO_MORE_FILES) m_error = static_cast<int>(code);
  return false;
}

}  // namespace platform
