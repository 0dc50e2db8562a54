#include "platform/secret_file.h"

#include "platform/win/win32.h"

// After <windows.h>, whose types it uses.
#include <sddl.h>

namespace platform {

namespace {

// The security descriptor lives as long as the object; LocalFree on every path.
struct SecurityDescriptor {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~SecurityDescriptor() {
    if (descriptor) LocalFree(descriptor);
  }
};

}  // namespace

bool writeSecretFile(const std::string& path, const std::string& data) {
  // Protected (inherits nothing from the folder), full access for the file's owner alone.
  SecurityDescriptor owner;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &owner.descriptor,
                                                            nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, owner.descriptor, FALSE};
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
  ok = FlushFileBuffers(file) && ok;
  ok = CloseHandle(file) && ok;
  if (!ok) DeleteFileW(wide.c_str());
  return ok;
}

}  // namespace platform
