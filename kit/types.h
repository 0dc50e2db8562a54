// The kit's message vocabulary: the numbers and widths of window messages.
#pragma once

#include <cstdint>

namespace kit {

using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr UINT WM_USER = 0x0400;

// Label text styles, with the values the system's text drawing uses.
inline constexpr UINT kTextLeft = 0x0000;    // DT_LEFT
inline constexpr UINT kTextCenter = 0x0001;  // DT_CENTER
inline constexpr UINT kTextRight = 0x0002;   // DT_RIGHT

}  // namespace kit
