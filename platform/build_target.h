// What this program was built for, in the words it names itself with to servers.
#pragma once

namespace platform {

#ifdef _WIN32
inline constexpr const char* kSystemName = "Windows";
#else
inline constexpr const char* kSystemName = "Linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kMachineName = "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kMachineName = "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kMachineName = "arm64";
#else
inline constexpr const char* kMachineName = "unknown";
#endif

}  // namespace platform
