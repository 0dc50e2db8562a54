// One frame of a window being composed: controls draw their images and texts into it, each over
// what was drawn before, and the backend shows the finished bitmap.
#pragma once

#include <string>

#include "kit/backend.h"
#include "kit/image.h"
#include "kit/types.h"

namespace kit {

class Canvas {
 public:
  Canvas(Bitmap& target, Backend& backend) : m_target(target), m_backend(backend) {}

  Bitmap& target() { return m_target; }
  Backend& backend() { return m_backend; }

  // Draws `image` with its top-left corner at (x, y), source-over, cut to the frame and `clip`.
  void drawBitmap(const Bitmap& image, int x, int y, const Rect& clip);
  // Draws a rendered line of text inside `box` as the style's alignment says: left, centred or
  // right; top, centred or bottom. Whatever sticks out of the box is cut off.
  void drawTextBitmap(const Bitmap& text, const Rect& box, UINT style);

 private:
  Bitmap& m_target;
  Backend& m_backend;
};

// Source-over of premultiplied pixels.
std::uint32_t blendOver(std::uint32_t dst, std::uint32_t src);

}  // namespace kit
