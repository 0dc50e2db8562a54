#include "platform/file_identity.h"

#include "platform/win/win32.h"  // before any other system header

#include <aclapi.h>

#include <memory>

namespace platform {

namespace {

// FILETIME counts 100 ns steps from 1601-01-01; the rest of the program counts from 1970.
constexpr std::int64_t kEpochDifference = 11644473600LL;
constexpr std::int64_t kTicksPerSecond = 10000000LL;

// Zero stays zero: the field the file system does not keep (ChangeTime on FAT).
FileTime timeOf(std::int64_t ticks) {
  if (ticks == 0) return {};
  std::int64_t seconds = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  return {seconds - kEpochDifference, static_cast<std::uint32_t>(rest * 100)};
}

FileTime timeOf(const FILETIME& t) {
  ULARGE_INTEGER value;
  value.LowPart = t.dwLowDateTime;
  value.HighPart = t.dwHighDateTime;
  return timeOf(static_cast<std::int64_t>(value.QuadPart));
}

// FileIdInfo and its record come with Windows 8; the target is Windows 7, so they are spelled
// here. Windows 7 (and any file system that does not answer) gets the 64-bit file index instead.
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileIdRecord {
  ULONGLONG volumeSerialNumber;
  BYTE fileId[16];
};
static_assert(sizeof(FileIdRecord) == 24, "FILE_ID_INFO's layout");

struct Handle {
  HANDLE handle;
  explicit Handle(HANDLE h) : handle(h) {}
  ~Handle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  bool isOpen() const { return handle != INVALID_HANDLE_VALUE; }
};

std::uint64_t littleEndian64(const BYTE* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

bool fileIdentity(const std::string& path, FileIdentity& identity) {
  if (path.empty()) return false;
  // Attributes only: opening this way neither reads the file nor stands in the way of a writer.
  // Backup semantics let a directory be opened as well.
  Handle file(CreateFileW(win::widen(path).c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.isOpen()) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.handle, &info)) return false;
  FileIdentity found;
  found.regularFile = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 &&
                      GetFileType(file.handle) == FILE_TYPE_DISK;
  found.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
  found.modified = timeOf(info.ftLastWriteTime);
  found.volume = info.dwVolumeSerialNumber;
  found.idLow = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  // The change time, which BY_HANDLE_FILE_INFORMATION lacks, and the full 128-bit id where the
  // system has one (ReFS ids do not fit in 64 bits).
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(file.handle, FileBasicInfo, &basic, sizeof basic)) {
    found.changed = timeOf(static_cast<std::int64_t>(basic.ChangeTime.QuadPart));
    found.modified = timeOf(static_cast<std::int64_t>(basic.LastWriteTime.QuadPart));
  }
  FileIdRecord id;
  if (GetFileInformationByHandleEx(file.handle, kFileIdInfo, &id, sizeof id)) {
    found.volume = id.volumeSerialNumber;
    found.idLow = littleEndian64(id.fileId);
    found.idHigh = littleEndian64(id.fileId + 8);
  }
  identity = found;
  return true;
}

FileTime currentTime() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return timeOf(now);
}

bool setModifiedTime(const std::string& path, const FileTime& time) {
  Handle file(CreateFileW(win::widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.isOpen()) return false;
  ULARGE_INTEGER ticks;
  ticks.QuadPart = static_cast<ULONGLONG>((time.seconds + kEpochDifference) * kTicksPerSecond + time.nanoseconds / 100);
  FILETIME written;
  written.dwLowDateTime = ticks.LowPart;
  written.dwHighDateTime = ticks.HighPart;
  return SetFileTime(file.handle, nullptr, nullptr, &written) != 0;
}

namespace {

// The user this process runs as; empty when it can't be read.
std::unique_ptr<BYTE[]> currentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<BYTE[]> buffer;
  if (size >= sizeof(TOKEN_USER)) {
    buffer.reset(new BYTE[size]);
    if (!GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) buffer.reset();
  }
  CloseHandle(token);
  return buffer;
}

// Whether the file belongs to this user. A volume that keeps no owners (FAT) gives none: there
// every user may write every file, and the record is taken as on any volume of one user.
bool ownedByCurrentUser(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool own = owner == nullptr;
  if (!own) {
    const std::unique_ptr<BYTE[]> user = currentUser();
    own = user && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid);
  }
  LocalFree(descriptor);
  return own;
}

}  // namespace

OwnFileRead readOwnFile(const std::string& path, std::size_t limit, std::string& bytes) {
  // The reparse point itself is opened, never what it leads to, and then refused.
  Handle file(CreateFileW(win::widen(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.isOpen()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return OwnFileRead::missing;
    // A directory does not open without backup semantics: it is no file of this user's either.
    const DWORD attributes = GetFileAttributesW(win::widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return OwnFileRead::notOwn;
    return OwnFileRead::failed;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.handle, &info)) return OwnFileRead::failed;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) !=
          0 ||
      GetFileType(file.handle) != FILE_TYPE_DISK || !ownedByCurrentUser(file.handle)) {
    return OwnFileRead::notOwn;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  if (size > limit) return OwnFileRead::tooLarge;
  std::string content(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    const DWORD chunk = static_cast<DWORD>(content.size() - done > (1u << 20) ? 1u << 20 : content.size() - done);
    DWORD got = 0;
    if (!ReadFile(file.handle, content.data() + done, chunk, &got, nullptr) || got == 0) break;
    done += got;
  }
  char more;
  DWORD extra = 0;
  if (done != content.size() || !ReadFile(file.handle, &more, 1, &extra, nullptr) || extra != 0) {
    return OwnFileRead::failed;
  }
  bytes = std::move(content);
  return OwnFileRead::read;
}

}  // namespace platform
