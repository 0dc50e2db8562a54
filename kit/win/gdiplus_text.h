// Lines of text drawn by GDI+, anti-aliased onto transparency.
#pragma once

#include <cstdint>
#include <string>

#include "kit/backend.h"
#include "kit/image.h"

namespace kit::win {

// One line of UTF-8 text in the colour 0xRRGGBB as a premultiplied bitmap as tall as the font's
// line spacing and as wide as the text's advance. The face the skin names is tried first, then
// the faces that carry the launcher's Chinese texts, then the system's sans serif. False when
// GDI+ can't be started or no face can be had.
bool renderTextWithGdiplus(const std::string& text, const FontSpec& font, std::uint32_t rgb, Bitmap& out);

}  // namespace kit::win
