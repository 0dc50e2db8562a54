// Owners of SDL's objects, so that every path out of a function gives them back.
#pragma once

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

#include <memory>

namespace kit::sdl {

struct SurfaceFree {
  void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
struct AnimationFree {
  void operator()(IMG_Animation* animation) const { IMG_FreeAnimation(animation); }
};
struct FontClose {
  void operator()(TTF_Font* font) const { TTF_CloseFont(font); }
};
struct WindowDestroy {
  void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};

using Surface = std::unique_ptr<SDL_Surface, SurfaceFree>;
using Animation = std::unique_ptr<IMG_Animation, AnimationFree>;
using Font = std::unique_ptr<TTF_Font, FontClose>;
using Window = std::unique_ptr<SDL_Window, WindowDestroy>;

// A 32-bit ARGB copy of any surface; null when SDL can't convert it.
inline Surface argbCopy(SDL_Surface* surface) {
  return Surface(surface ? SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_ARGB8888, 0) : nullptr);
}

}  // namespace kit::sdl
