#include "tests/support/file_owner.h"

#include "platform/win/win32.h"

#include <aclapi.h>

namespace testing_support {

bool giveToAnotherUser(const std::string& path, std::string& why) {
  // The Administrators group: an owner other than the user, which an elevated process may set.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) {
    why = "no SID for the Administrators group";
    return false;
  }
  std::wstring wide = platform::win::widen(path);
  const DWORD error =
      SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr, nullptr);
  if (error != ERROR_SUCCESS) {
    why = "SetNamedSecurityInfoW failed with " + std::to_string(error);
    return false;
  }
  // A system may take the call and keep no owner (wine reports the user or none): only an owner
  // read back as the one given counts.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const bool kept = GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                          nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
                    owner && EqualSid(owner, sid);
  if (descriptor) LocalFree(descriptor);
  if (!kept) why = "the owner given is not the owner read back (this system keeps no file owners)";
  return kept;
}

}  // namespace testing_support
