// The skin's pictures decoded by SDL_image into the kit's premultiplied frames.
#pragma once

#include <string>

#include "kit/image.h"

struct SDL_Surface;

namespace kit::sdl {

// PNG (or any still picture SDL_image reads) into one frame; GIF into all its frames, composed
// and with their delays. False when the bytes are no picture SDL_image can read.
bool decodeImage(const std::string& bytes, ImageFrames& out);

// Straight 32-bit ARGB pixels (SDL's ARGB8888 surface) into a premultiplied bitmap.
Bitmap premultipliedBitmap(SDL_Surface* argb);

}  // namespace kit::sdl
