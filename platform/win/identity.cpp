#include "platform/identity.h"

#include "platform/win/win32.h"  // before any other system header

#include <nb30.h>

#include <cstring>

namespace platform {

namespace {

// NetApi32 is loaded by name: its absence (or a missing Netbios) only costs the adapter part of
// the identifier, never the start of the program.
class Library {
 public:
  explicit Library(const wchar_t* name) : m_module(win::loadSystemLibrary(name)) {}
  ~Library() {
    if (m_module) FreeLibrary(m_module);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  HMODULE get() const { return m_module; }

 private:
  HMODULE m_module;
};

using NetbiosFunction = UCHAR(WINAPI*)(PNCB);

// The adapter status is followed by room for the adapter's name table.
struct AdapterStatus {
  ADAPTER_STATUS status;
  NAME_BUFFER names[16];
};
static_assert(sizeof(LANA_ENUM) == 256, "the enumeration buffer is 256 bytes");
static_assert(sizeof(AdapterStatus) == 348, "the adapter-status buffer is 348 bytes");

}  // namespace

bool firstAdapterAddress(std::array<std::uint8_t, 6>& address) {
  Library netapi(L"NetApi32.dll");
  if (!netapi.get()) return false;
  auto netbios = reinterpret_cast<NetbiosFunction>(reinterpret_cast<void*>(GetProcAddress(netapi.get(), "Netbios")));
  if (!netbios) return false;

  NCB ncb;
  LANA_ENUM lanas;
  std::memset(&ncb, 0, sizeof ncb);
  std::memset(&lanas, 0, sizeof lanas);
  ncb.ncb_command = NCBENUM;
  ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&lanas);
  ncb.ncb_length = sizeof lanas;
  if (netbios(&ncb) != NRC_GOODRET || lanas.length == 0) return false;

  // The reset reuses the block as the enumeration left it; only the adapter and command change.
  AdapterStatus adapter;
  std::memset(&adapter, 0, sizeof adapter);
  ncb.ncb_lana_num = lanas.lana[0];
  ncb.ncb_command = NCBRESET;
  if (netbios(&ncb) != NRC_GOODRET) return false;

  ncb.ncb_command = NCBASTAT;
  ncb.ncb_length = sizeof adapter;
  ncb.ncb_buffer = reinterpret_cast<PUCHAR>(&adapter);
  ncb.ncb_lana_num = lanas.lana[0];
  std::memset(ncb.ncb_callname, 0, sizeof ncb.ncb_callname);
  ncb.ncb_callname[0] = '*';  // this machine's own adapter
  if (netbios(&ncb) != NRC_GOODRET) return false;

  std::memcpy(address.data(), adapter.status.adapter_address, address.size());
  return true;
}

bool volumeSerial(char driveLetter, std::uint32_t& serial) {
  const wchar_t root[] = {static_cast<wchar_t>(static_cast<unsigned char>(driveLetter)), L':', L'\\', L'\0'};
  DWORD number = 0;
  if (!GetVolumeInformationW(root, nullptr, 0, &number, nullptr, nullptr, nullptr, 0)) return false;
  serial = number;
  return true;
}

std::string machineIdFilePath() {
  // Only the drive letter matters; a Windows folder too long for the short buffer still names
  // its drive, so ask again with the room the system asks for.
  wchar_t shortBuffer[30] = {};
  UINT n = GetSystemWindowsDirectoryW(shortBuffer, 30);
  wchar_t drive = shortBuffer[0];
  if (n >= 30) {
    std::wstring longer(n, L'\0');
    UINT m = GetSystemWindowsDirectoryW(longer.data(), n);
    drive = (m > 0 && m < n) ? longer[0] : L'\0';
  } else if (n == 0) {
    drive = L'\0';
  }
  // Anything but a drive letter (no answer at all) leaves no place for the file.
  if (!((drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z'))) return {};
  return std::string(1, static_cast<char>(drive)) + ":\\.machineID";
}

}  // namespace platform
