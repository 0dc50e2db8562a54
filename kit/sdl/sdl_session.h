// SDL's process-wide parts, started once and on demand: image decoding and text drawing need
// none of them, the event queue needs no display, and the video part is started on the thread
// that makes the window.
#pragma once

#include <cstdint>

namespace kit::sdl {

// SDL's event queue (no display needed). False when SDL refuses; safe from any thread.
bool startEvents();
// SDL's video on the calling thread, the window thread. False when there is no display SDL can
// use; a later call tries again.
bool startVideo();
// SDL_ttf; false when it can't start.
bool startFonts();

// The event type that wakes the window thread's wait; 0 before startEvents succeeded.
std::uint32_t wakeEventType();

}  // namespace kit::sdl
