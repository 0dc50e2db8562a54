// What the X11 window needs beyond SDL's own calls. Xlib's headers stay in this file's source:
// their macros (None, Bool, Status) would collide with ordinary names elsewhere.
#pragma once

#include <cstdint>
#include <string>

struct SDL_Window;

namespace kit::sdl {

// The id of a 32-bit TrueColor visual ("0x..", as SDL's visual hint takes it) when a compositing
// manager runs on the default screen of $DISPLAY, so that a window made with that visual shows
// its alpha; empty when there is no compositor, no such visual or no X display.
std::string compositedArgbVisual();

// The X11 window id of an SDL window; 0 when it is not an X11 window.
std::uintptr_t x11WindowId(SDL_Window* window);

// Names the window's class (WM_CLASS, both parts), by which tools and window managers find it.
void setX11WindowClass(SDL_Window* window, const std::string& className);

}  // namespace kit::sdl
