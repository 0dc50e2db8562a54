/*
 * Asks Xlib directly for what a window needs: a visual with alpha, its id and its class. The
 * visual lookup opens a short-lived connection and needs no window, so it can run before one is
 * created. The other two go through x11Info, which turns away null and non-X11 windows.
 */
#include "kit/sdl/x11_window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace kit::sdl {

namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

bool x11Info(SDL_Window* window, SDL_SysWMinfo& info) {
  if (!window) return false;
  // SDL checks this version to know the struct's layout; the query fails if it is not filled in
  // first.
  SDL_VERSION(&info.version);
  return SDL_GetWindowWMInfo(window, &info) == SDL_TRUE && info.subsystem == SDL_SYSWM_X11;
}

}  // namespace

std::string compositedArgbVisual() {
  // A connection of our own: SDL's may not exist yet, and this one is gone again at once.
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return {};
  const int screen = DefaultScreen(display.get());
  // A compositing manager owns the selection _NET_WM_CM_S<screen> while it runs (EWMH).
  char selection[32];
  std::snprintf(selection, sizeof selection, "_NET_WM_CM_S%d", screen);
  const Atom atom = XInternAtom(display.get(), selection, False);
  if (atom == None || XGetSelectionOwner(display.get(), atom) == None) return {};
  XVisualInfo visual{};
  if (!XMatchVisualInfo(display.get(), screen, 32, TrueColor, &visual)) return {};
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(visual.visualid));
  return id;
}

std::uintptr_t x11WindowId(SDL_Window* window) {
  SDL_SysWMinfo info;
  if (!x11Info(window, info)) return 0;
  return static_cast<std::uintptr_t>(info.info.x11.window);
}

void setX11WindowClass(SDL_Window* window, const std::string& className) {
  SDL_SysWMinfo info;
  if (className.empty() || !x11Info(window, info)) return;
  // XClassHint wants non-const, null-terminated strings, hence the copy, which has to outlive the
  // XSetClassHint call.
  std::vector<char> name(className.begin(), className.end());
  name.push_back('\0');
  XClassHint hint;
  hint.res_name = name.data();
  hint.res_class = name.data();
  XSetClassHint(info.info.x11.display, info.info.x11.window, &hint);
  // Xlib only queues the request; without the flush it could wait until something else sends the
  // queue.
  XFlush(info.info.x11.display);
}

}  // namespace kit::sdl
