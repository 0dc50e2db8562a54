#include "platform/secret_file.h"

#include "platform/win/win32.h"

// After <windows.h>, whose types it uses.
#include <sddl.h>

#include <memory>

namespace platform {

namespace {

// What the system allocates for us lives as long as the object; LocalFree on every path.
template <typename T>
struct LocalMemory {
  T memory = nullptr;
  ~LocalMemory() {
    if (memory) LocalFree(memory);
  }
};

struct Handle {
  HANDLE handle = nullptr;
  ~Handle() {
    if (handle) CloseHandle(handle);
  }
};

// The user this process runs as, in SDDL's "S-1-5-21-..." form; empty when it can't be read.
std::wstring currentUserSid() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.handle)) return {};
  DWORD size = 0;
  GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  // TOKEN_USER holds a pointer into the same buffer: aligned storage for it.
  std::unique_ptr<void*[]> buffer(new void*[size / sizeof(void*) + 1]);
  if (!GetTokenInformation(token.handle, TokenUser, buffer.get(), size, &size)) return {};
  LocalMemory<LPWSTR> text;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text.memory)) return {};
  return text.memory;
}

}  // namespace

bool writeSecretFile(const std::string& path, const std::string& data, Flush flush) {
  // Owned by the current user, with a protected list (nothing inherited from the folder) that
  // gives that user alone full access. The user is named, not the "owner rights" or "creator
  // owner" aliases: an elevated administrator's files belong to the Administrators group by
  // default, which would hand the key to every administrator.
  const std::wstring user = currentUserSid();
  if (user.empty()) return false;
  const std::wstring sddl = L"O:" + user + L"D:P(A;;FA;;;" + user + L")";
  LocalMemory<PSECURITY_DESCRIPTOR> owner;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &owner.memory, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, owner.memory, FALSE};
  const std::wstring wide = win::widen(path);
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < data.size();) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(data.size() - done > 1u << 20 ? 1u << 20 : data.size() - done);
    ok = WriteFile(file, data.data() + done, chunk, &written, nullptr) && written > 0;
    done += written;
  }
  if (flush == Flush::toDisk) ok = FlushFileBuffers(file) && ok;
  ok = CloseHandle(file) && ok;
  if (!ok) DeleteFileW(wide.c_str());
  return ok;
}

}  // namespace platform
