// Pictures as the kit composes them: premultiplied 32-bit pixels in memory, independent of the
// system that decoded them and of the one that shows them.
#pragma once

#include <cstdint>
#include <vector>

namespace kit {

// Top-down rows of 0xAARRGGBB values with the colour premultiplied by alpha. In memory on a
// little-endian machine the bytes are B, G, R, A: what a 32-bit DIB section and SDL's ARGB8888
// both take as they are.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  Bitmap() = default;
  Bitmap(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h), 0) {}
  bool empty() const { return width <= 0 || height <= 0; }
  std::uint32_t& at(int x, int y) {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

// A decoded image: one frame for a still picture; for an animation every frame already composed
// over the ones before it (as its disposal says), each the whole image's size, with how long it
// stays.
struct ImageFrames {
  std::vector<Bitmap> frames;
  std::vector<int> delaysMs;  // one per frame
  int width() const { return frames.empty() ? 0 : frames.front().width; }
  int height() const { return frames.empty() ? 0 : frames.front().height; }
};

// 0xAARRGGBB premultiplied from straight (not premultiplied) components.
inline std::uint32_t premultiplied(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto mul = [a](std::uint8_t c) { return static_cast<std::uint32_t>((c * a + 127) / 255); };
  return (static_cast<std::uint32_t>(a) << 24) | (mul(r) << 16) | (mul(g) << 8) | mul(b);
}

}  // namespace kit
