/*
 * Reads the current user's manually set proxy from the registry and hands it out as UTF-8. An
 * empty result covers a proxy that is switched off as well as a failed read, so callers can't tell
 * the two apart.
 */
#include "platform/proxy.h"

#include "platform/win/win32.h"  // before any other system header

#include <vector>

namespace platform {

namespace {

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::optional<std::wstring> stringValue(HKEY key, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
  // A value far larger than any proxy list is not read.
  if (bytes == 0 || bytes > 64 * 1024) return std::nullopt;
  // The size is in bytes and counts the terminator: "abcd" gives 10, hence 10 / 2 + 1 = 6
  // characters, one of them spare and already zero.
  std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  // Built from the pointer, so the string ends at the first null and the padding stays out.
  return std::wstring(text.data());
}

}  // namespace

std::optional<ProxySettings> userProxySettings() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<ProxySettings> settings;
  DWORD enabled = 0;
  DWORD size = sizeof enabled;
  if (RegGetValueW(key, nullptr, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled, &size) == ERROR_SUCCESS &&
      enabled != 0) {
    const std::optional<std::wstring> servers = stringValue(key, L"ProxyServer");
    if (servers && !servers->empty()) {
      const std::optional<std::wstring> bypass = stringValue(key, L"ProxyOverride");
      // A missing bypass list is no failure: it becomes an empty string.
      settings = ProxySettings{win::narrow(*servers), bypass ? win::narrow(*bypass) : std::string()};
    }
  }
  // No return lies between the open and this close, so the key can't leak.
  RegCloseKey(key);
  return settings;
}

}  // namespace platform
