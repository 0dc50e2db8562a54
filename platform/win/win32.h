// The one place that includes <windows.h>; every Windows backend file includes this instead.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // Windows 7
#endif
// WIN32_LEAN_AND_MEAN keeps the outdated <winsock.h> out, so a file that needs sockets includes
// <winsock2.h> after this header.
#include <windows.h>

#include <string>

namespace platform::win {

// UTF-8 inside the program, UTF-16 at every system call.
std::wstring widen(const std::string& utf8);
std::string narrow(const wchar_t* utf16, int length = -1);
inline std::string narrow(const std::wstring& utf16) { return narrow(utf16.c_str(), static_cast<int>(utf16.size())); }

// Loads a DLL of the system folder, never one of the same name elsewhere (the executable's
// directory, the current directory, PATH). Null when it can't be loaded.
HMODULE loadSystemLibrary(const wchar_t* name);

}  // namespace platform::win
