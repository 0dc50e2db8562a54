#include "platform/env.h"

#include "platform/win/win32.h"  // before any other system header

#include <stdlib.h>

#include <vector>

namespace platform {

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) return false;
  std::wstring wideName = win::widen(name);
  std::wstring wideValue = win::widen(value);
  // Children inherit the system's block; the C run-time keeps its own copy for getenv, which
  // would otherwise go on reporting the old value inside this process.
  if (!SetEnvironmentVariableW(wideName.c_str(), value.empty() ? nullptr : wideValue.c_str()) &&
      !(value.empty() && GetLastError() == ERROR_ENVVAR_NOT_FOUND)) {
    return false;
  }
  return _wputenv_s(wideName.c_str(), wideValue.c_str()) == 0;
}

std::string environmentVariable(const std::string& name) {
  if (name.empty()) return {};
  std::wstring wideName = win::widen(name);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    DWORD n = GetEnvironmentVariableW(wideName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return win::narrow(buffer.data(), static_cast<int>(n));
    buffer.resize(n);  // n counts the terminator when the buffer was too small
  }
}

}  // namespace platform
