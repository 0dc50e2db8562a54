// The kit's message vocabulary: the numbers and widths of window messages, with the values the
// system gives them, so that handlers read the same everywhere.
#pragma once

#include <cstdint>

namespace kit {

using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_NCLBUTTONDBLCLK = 0x00A3;
inline constexpr UINT WM_USER = 0x0400;

// Label text styles, with the values the system's text drawing uses.
inline constexpr UINT kTextLeft = 0x0000;        // DT_LEFT
inline constexpr UINT kTextCenter = 0x0001;      // DT_CENTER
inline constexpr UINT kTextRight = 0x0002;       // DT_RIGHT
inline constexpr UINT kTextVCenter = 0x0004;     // DT_VCENTER
inline constexpr UINT kTextBottom = 0x0008;      // DT_BOTTOM
inline constexpr UINT kTextSingleLine = 0x0020;  // DT_SINGLELINE

// Window styles, as the system numbers them.
inline constexpr UINT WS_VISIBLE = 0x10000000;
inline constexpr UINT WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr UINT WS_EX_TOOLWINDOW = 0x00000080;

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Rect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

}  // namespace kit
