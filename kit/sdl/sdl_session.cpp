#include "kit/sdl/sdl_session.h"

#include <SDL.h>
#include <SDL_ttf.h>

#include <atomic>
#include <mutex>

#include "platform/debug.h"

namespace kit::sdl {

namespace {
std::mutex g_startMutex;
bool g_events = false;
bool g_video = false;
bool g_fonts = false;
std::atomic<std::uint32_t> g_wakeType{0};

// Set before SDL starts anything, as SDL reads them then.
void setProcessHints() {
  // The launcher keeps the system's handling of SIGINT and SIGTERM: SDL would turn them into a
  // quit event, and a launcher that is stuck could then no longer be stopped by a signal.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // Closing the window is the window's own WM_CLOSE; a second, process-wide quit would repeat it.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // With an accelerated framebuffer SDL recreates the window for its renderer, which drops the
  // window's shape and its 32-bit visual.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
}

bool startEventsLocked() {
  if (g_events) return true;
  setProcessHints();
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) {
    debugLine("kit: SDL's events can't start: %s\n", SDL_GetError());
    return false;
  }
  const Uint32 type = SDL_RegisterEvents(1);
  if (type == static_cast<Uint32>(-1)) {
    debugLine("kit: SDL has no event type left for waking the window thread\n");
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
    return false;
  }
  g_wakeType.store(type);
  g_events = true;
  return true;
}
}  // namespace

bool startEvents() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  return startEventsLocked();
}

bool startVideo() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_video) return true;
  if (!startEventsLocked()) return false;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    debugLine("kit: SDL's video can't start: %s\n", SDL_GetError());
    return false;
  }
  g_video = true;
  return true;
}

bool startFonts() {
  std::lock_guard<std::mutex> lock(g_startMutex);
  if (g_fonts) return true;
  if (TTF_Init() != 0) {
    debugLine("kit: SDL_ttf can't start: %s\n", SDL_GetError());
    return false;
  }
  g_fonts = true;
  return true;
}

std::uint32_t wakeEventType() { return g_wakeType.load(); }

}  // namespace kit::sdl
