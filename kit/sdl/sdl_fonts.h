// Label text drawn with SDL_ttf, in the fonts font_files.h picks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "kit/backend.h"
#include "kit/sdl/sdl_handles.h"

namespace kit::sdl {

// Opened fonts, kept for the life of the backend; safe from any thread.
class FontCache {
 public:
  // See Backend::renderText.
  bool renderText(const std::string& text, const FontSpec& wanted, std::uint32_t rgb, Bitmap& out);

 private:
  TTF_Font* open(const FontSpec& wanted);

  std::mutex m_mutex;
  // Keyed by face, size and boldness; null remembers a face that has no usable file.
  std::map<std::tuple<std::string, int, bool>, Font> m_fonts;
};

}  // namespace kit::sdl
