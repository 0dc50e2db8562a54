// Pictures decoded by the system's imaging component (WIC). The calling thread must have COM
// initialised.
#pragma once

#include <string>

#include "kit/image.h"

namespace kit::win {

// PNG, GIF or anything else WIC reads, as premultiplied frames; an animated GIF comes out composed
// frame by frame. False when the bytes can't be decoded.
bool decodeWithWic(const std::string& bytes, ImageFrames& out);

}  // namespace kit::win
