#include "kit/sdl/sdl_fonts.h"

#include <algorithm>

#include "kit/sdl/font_files.h"
#include "kit/sdl/sdl_images.h"
#include "kit/sdl/sdl_session.h"
#include "platform/debug.h"

namespace kit::sdl {

TTF_Font* FontCache::open(const FontSpec& wanted) {
  const auto key = std::make_tuple(wanted.face, wanted.size, wanted.bold);
  auto it = m_fonts.find(key);
  if (it != m_fonts.end()) return it->second.get();
  Font font;
  if (wanted.size > 0 && startFonts()) {
    for (const std::string& file : fontFilesFor(wanted.face)) {
      // Index 0 of both collections is the regular face. SDL_ttf's sizes are points at 72 dpi,
      // which makes them pixels of the em, as the skin's sizes are.
      font.reset(TTF_OpenFontIndex(file.c_str(), wanted.size, 0));
      if (font) break;
    }
    if (font && wanted.bold) TTF_SetFontStyle(font.get(), TTF_STYLE_BOLD);
  }
  if (!font) debugLine("kit: no font file for \"%s\" %d\n", wanted.face.c_str(), wanted.size);
  return m_fonts.emplace(key, std::move(font)).first->second.get();
}

bool FontCache::renderText(const std::string& text, const FontSpec& wanted, std::uint32_t rgb, Bitmap& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  TTF_Font* font = open(wanted);
  if (!font) return false;
  const int height = std::max(TTF_FontHeight(font), 1);
  if (text.empty()) {
    out = Bitmap(0, height);
    return true;
  }
  const SDL_Color colour{static_cast<Uint8>(rgb >> 16), static_cast<Uint8>(rgb >> 8), static_cast<Uint8>(rgb), 255};
  Surface rendered(TTF_RenderUTF8_Blended(font, text.c_str(), colour));
  Surface argb = argbCopy(rendered.get());
  if (!argb) {
    debugLine("kit: text can't be drawn: %s\n", SDL_GetError());
    return false;
  }
  const Bitmap drawn = premultipliedBitmap(argb.get());
  // The kit places text by the font's line height, whatever the rendering's own height is.
  Bitmap line(drawn.width, height);
  for (int y = 0; y < std::min(height, drawn.height); ++y) {
    for (int x = 0; x < drawn.width; ++x) line.at(x, y) = drawn.at(x, y);
  }
  out = std::move(line);
  return true;
}

}  // namespace kit::sdl
