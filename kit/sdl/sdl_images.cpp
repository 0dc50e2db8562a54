#include "kit/sdl/sdl_images.h"

#include <algorithm>
#include <cstring>

#include "kit/sdl/sdl_handles.h"

namespace kit::sdl {

namespace {

// Browsers show frames that ask for less than 20 ms for 100 ms; animations are made for that.
constexpr int kShortestDelayMs = 20;
constexpr int kDelayForShortFramesMs = 100;

bool isGif(const std::string& bytes) { return bytes.size() >= 6 && bytes.compare(0, 4, "GIF8") == 0; }

// SDL reads the bytes in place; the stream is closed with the surface or animation it made.
SDL_RWops* streamOver(const std::string& bytes) {
  return SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
}

// A frame of a different size than the picture (SDL_image gives whole frames, so only a broken
// file would do it) is cut or padded to the picture's size, keeping the kit's frames uniform.
Bitmap fitted(Bitmap frame, int width, int height) {
  if (frame.width == width && frame.height == height) return frame;
  Bitmap out(width, height);
  for (int y = 0; y < std::min(height, frame.height); ++y) {
    for (int x = 0; x < std::min(width, frame.width); ++x) out.at(x, y) = frame.at(x, y);
  }
  return out;
}

bool decodeAnimation(const std::string& bytes, ImageFrames& out) {
  Animation animation(IMG_LoadAnimation_RW(streamOver(bytes), 1));
  if (!animation || animation->count <= 0 || animation->w <= 0 || animation->h <= 0) return false;
  ImageFrames decoded;
  for (int i = 0; i < animation->count; ++i) {
    Surface argb = argbCopy(animation->frames[i]);
    if (!argb) return false;
    decoded.frames.push_back(fitted(premultipliedBitmap(argb.get()), animation->w, animation->h));
    const int delay = animation->delays ? animation->delays[i] : 0;
    decoded.delaysMs.push_back(delay < kShortestDelayMs ? kDelayForShortFramesMs : delay);
  }
  out = std::move(decoded);
  return true;
}

bool decodeStill(const std::string& bytes, ImageFrames& out) {
  Surface loaded(IMG_Load_RW(streamOver(bytes), 1));
  Surface argb = argbCopy(loaded.get());
  if (!argb || argb->w <= 0 || argb->h <= 0) return false;
  ImageFrames decoded;
  decoded.frames.push_back(premultipliedBitmap(argb.get()));
  decoded.delaysMs.push_back(0);
  out = std::move(decoded);
  return true;
}

}  // namespace

Bitmap premultipliedBitmap(SDL_Surface* argb) {
  Bitmap out(argb->w, argb->h);
  if (SDL_MUSTLOCK(argb) && SDL_LockSurface(argb) != 0) return Bitmap();
  for (int y = 0; y < argb->h; ++y) {
    const auto* row =
        static_cast<const std::uint8_t*>(argb->pixels) + static_cast<size_t>(y) * static_cast<size_t>(argb->pitch);
    for (int x = 0; x < argb->w; ++x) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, row + static_cast<size_t>(x) * 4, sizeof pixel);
      out.at(x, y) = premultiplied(static_cast<std::uint8_t>(pixel >> 24), static_cast<std::uint8_t>(pixel >> 16),
                                   static_cast<std::uint8_t>(pixel >> 8), static_cast<std::uint8_t>(pixel));
    }
  }
  if (SDL_MUSTLOCK(argb)) SDL_UnlockSurface(argb);
  return out;
}

bool decodeImage(const std::string& bytes, ImageFrames& out) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(SDL_MAX_SINT32)) return false;
  return isGif(bytes) ? decodeAnimation(bytes, out) : decodeStill(bytes, out);
}

}  // namespace kit::sdl
