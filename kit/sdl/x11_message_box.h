// A message box of our own on X11. SDL's box draws its text with the X server's core fonts, which
// have no Chinese glyphs on an ordinary desktop, so the launcher's messages came out as garbage;
// this one draws the text with the kit's fonts.
#pragma once

#include <string>

#include "kit/backend.h"

namespace kit::sdl {

// Shows the box on its own connection to $DISPLAY (so any thread may call it) and returns when it
// is closed: by its OK button, Return, Enter, Escape, Space or the window manager. `text` may hold
// several lines. `drawer` renders the text. False when there is no X display to show it on, or
// one whose pixel format the box does not draw.
bool showX11MessageBox(const std::string& text, const std::string& title, Backend& drawer);

}  // namespace kit::sdl
