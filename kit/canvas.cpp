/*
 * Composes premultiplied bitmaps into the frame pixel by pixel. Text takes the same path as
 * images: its alignment only picks the corner, then drawBitmap cuts and blends.
 */
#include "kit/canvas.h"

#include <algorithm>

namespace kit {

std::uint32_t blendOver(std::uint32_t dst, std::uint32_t src) {
  const std::uint32_t sa = src >> 24;
  if (sa == 255) return src;
  if (sa == 0) return dst;
  const std::uint32_t keep = 255 - sa;
  std::uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const std::uint32_t s = (src >> shift) & 0xFF;
    const std::uint32_t d = (dst >> shift) & 0xFF;
    // Adding 127 rounds the division to nearest. Half-transparent red 0x80800000 over white has
    // keep 127, so green becomes 0 + 127 and the result is 0xFFFF7F7F.
    const std::uint32_t c = s + (d * keep + 127) / 255;
    out |= std::min<std::uint32_t>(c, 255) << shift;
  }
  return out;
}

void Canvas::drawBitmap(const Bitmap& image, int x, int y, const Rect& clip) {
  const int left = std::max({x, clip.left, 0});
  const int top = std::max({y, clip.top, 0});
  const int right = std::min({x + image.width, clip.right, m_target.width});
  // These bounds keep both at() calls inside their bitmaps; without overlap the loops don't run.
  const int bottom = std::min({y + image.height, clip.bottom, m_target.height});
  for (int ty = top; ty < bottom; ++ty) {
    for (int tx = left; tx < right; ++tx) {
      std::uint32_t& dst = m_target.at(tx, ty);
      dst = blendOver(dst, image.at(tx - x, ty - y));
    }
  }
}

void Canvas::drawTextBitmap(const Bitmap& text, const Rect& box, UINT style) {
  int x = box.left;
  if (style & kTextCenter) {
    // Text wider than its box gets a negative offset: 140 in 100 starts 20 to the left.
    x = box.left + (box.width() - text.width) / 2;
  } else if (style & kTextRight) {
    x = box.right - text.width;
  }
  int y = box.top;
  if (style & kTextVCenter) {
    y = box.top + (box.height() - text.height) / 2;
  } else if (style & kTextBottom) {
    y = box.bottom - text.height;
  }
  drawBitmap(text, x, y, box);
}

}  // namespace kit
