#include "platform/secret_file.h"

#include "platform/win/win32.h"  // before any other system header

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::fileBytes;
using testing_support::TempDir;

struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::unique_ptr<void, LocalFreeDeleter> owned(text);
  return platform::win::narrow(text);
}

// The user this process runs as, as the system names it.
std::string currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  std::vector<unsigned char> buffer(512);
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  CloseHandle(token);
  return ok ? sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) : "";
}

struct Entry {
  BYTE type;
  ACCESS_MASK mask;
  std::string sid;
};

// The file's owner, whether its access list is protected from inheritance, and its entries, as
// the system reads them back.
struct FileSecurity {
  bool read = false;
  std::string owner;
  bool protectedList = false;
  bool hasList = false;
  std::vector<Entry> entries;
};

FileSecurity readSecurity(const std::string& path) {
  FileSecurity result;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = platform::win::widen(path);
  if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return result;
  }
  std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  result.read = true;
  result.owner = sidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    result.protectedList = (control & SE_DACL_PROTECTED) != 0;
  }
  // A null list would grant everyone everything.
  result.hasList = dacl != nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    Entry entry{header->AceType, 0, "?"};
    // Allowed and denied entries share one layout: header, mask, then the trustee's SID.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      entry.mask = allowed->Mask;
      entry.sid = sidText(&allowed->SidStart);
    }
    result.entries.push_back(entry);
  }
  return result;
}

// Wine keeps no access list of its own for a file: it derives one from the Unix mode, always
// adds an entry for Local System, and never marks the list protected.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
constexpr const char* kLocalSystem = "S-1-5-18";

TEST(SecretFileWin, OnlyTheOwnerHasAccessAndNothingIsInheritedOrReplaced) {
  TempDir dir;
  const std::string path = dir / "release.key";
  ASSERT_TRUE(platform::writeSecretFile(path, "secret\n"));
  EXPECT_EQ(fileBytes(path), "secret\n");

  const FileSecurity security = readSecurity(path);
  ASSERT_TRUE(security.read);
  const std::string user = currentUserSid();
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(security.owner, user) << "the key belongs to the user who made it";
  ASSERT_TRUE(security.hasList) << "no list at all would let everyone in";
  std::vector<Entry> entries = security.entries;
  if (underWine()) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return e.sid == kLocalSystem; }),
                  entries.end());
  } else {
    EXPECT_TRUE(security.protectedList) << "the folder's entries (Users, Everyone ...) are not inherited";
  }
  // The user by name: an alias such as "owner rights" means the Administrators group when an
  // elevated administrator makes the key, and under Wine it leaves the owner no access at all.
  ASSERT_EQ(entries.size(), 1u) << (entries.empty() ? "nobody" : entries.back().sid) << " has access";
  const Entry& only = entries.front();
  EXPECT_EQ(only.type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(only.sid, user);
  EXPECT_EQ(only.mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));

  // An existing key is never overwritten.
  EXPECT_FALSE(platform::writeSecretFile(path, "other\n"));
  EXPECT_EQ(fileBytes(path), "secret\n");
}

}  // namespace
