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
  const DWORD error = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr,
                                            nullptr, nullptr);
  if (error != ERROR_SUCCESS) {
    why = "SetNamedSecurityInfoW failed with " + std::to_string(error);
    return false;
  }
  return true;
}

}  // namespace testing_support
