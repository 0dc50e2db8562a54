// The window kit on Linux: one borderless SDL window that shows the kit's premultiplied frames.
// Its see-through parts are real: with a compositing manager the window has a 32-bit visual and
// the frame's alpha goes to the screen as it is; without one the window is shaped to the pixels
// that are not fully transparent, and those show the frame as if over black.
#include <SDL.h>
#include <SDL_shape.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "kit/backend.h"
#include "kit/sdl/sdl_fonts.h"
#include "kit/sdl/sdl_handles.h"
#include "kit/sdl/sdl_images.h"
#include "kit/sdl/sdl_session.h"
#include "kit/sdl/x11_message_box.h"
#include "kit/sdl/x11_window.h"
#include "kit/unattended.h"
#include "platform/debug.h"
#include "platform/env.h"

namespace kit {

namespace {

class SdlBackend : public Backend {
 public:
  ~SdlBackend() override {
    // No messages now: whoever would receive them may be gone at this point.
    m_events = nullptr;
    m_window.reset();
  }

  bool decodeImage(const std::string& bytes, ImageFrames& out) override { return sdl::decodeImage(bytes, out); }

  bool renderText(const std::string& text, const FontSpec& font, std::uint32_t rgb, Bitmap& out) override {
    return m_fonts.renderText(text, font, rgb, out);
  }

  bool createWindow(const WindowParams& params, WindowEvents* events) override {
    if (m_window) {
      debugLine("kit: this backend shows one window at a time\n");
      return false;
    }
    if (params.width <= 0 || params.height <= 0 || !sdl::startVideo()) return false;
    // Hidden at first even when asked to be visible: it is shown with its first picture, in the
    // place it was moved to by then, rather than as an empty frame in the corner.
    Uint32 flags = SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN;
    if (params.toolWindow) flags |= SDL_WINDOW_SKIP_TASKBAR;
    m_x = params.x;
    m_y = params.y;
    m_presented = false;
    m_showPending = params.visible;
    m_raisePending = false;
    m_shaped = false;
    m_hasShape = false;
    m_shapeMask.clear();
    const char* driver = SDL_GetCurrentVideoDriver();
    const bool x11 = driver && std::strcmp(driver, "x11") == 0;
    const std::string visual = x11 ? sdl::compositedArgbVisual() : std::string();
    if (!visual.empty()) {
      SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, visual.c_str());
      m_window.reset(SDL_CreateWindow(params.title.c_str(), params.x, params.y, params.width, params.height, flags));
      SDL_ResetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID);
      if (!m_window) debugLine("kit: no window with the compositor's visual: %s\n", SDL_GetError());
    }
    if (!m_window) {
      // SDL keeps a shaped window out of sight until its first shape; present() places it.
      m_window.reset(SDL_CreateShapedWindow(params.title.c_str(), static_cast<unsigned>(params.x),
                                            static_cast<unsigned>(params.y), static_cast<unsigned>(params.width),
                                            static_cast<unsigned>(params.height), flags));
      m_shaped = m_window != nullptr;
    }
    if (!m_window) {
      // Neither kind of transparency is there (no X11): an ordinary window still shows the run.
      m_window.reset(SDL_CreateWindow(params.title.c_str(), params.x, params.y, params.width, params.height, flags));
    }
    if (!m_window) {
      debugLine("kit: SDL can't create the window: %s\n", SDL_GetError());
      return false;
    }
    sdl::setX11WindowClass(m_window.get(), params.className);
    m_windowId = SDL_GetWindowID(m_window.get());
    const std::uintptr_t x11Id = sdl::x11WindowId(m_window.get());
    m_nativeHandle = x11Id != 0 ? x11Id : m_windowId;
    m_events = events;
    events->OnSystemMessage(WM_CREATE, 0, 0);
    return true;
  }

  void centerWindow() override {
    if (!m_window) return;
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(m_window.get(), &width, &height);
    int x = m_x;
    int y = m_y;
    if (placed()) SDL_GetWindowPosition(m_window.get(), &x, &y);
    const SDL_Point middle{x + width / 2, y + height / 2};
    int display = SDL_GetPointDisplayIndex(&middle);
    if (display < 0) display = std::max(SDL_GetWindowDisplayIndex(m_window.get()), 0);
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(display, &bounds) != 0) return;
    m_x = bounds.x + (bounds.w - width) / 2;
    m_y = bounds.y + (bounds.h - height) / 2;
    if (placed()) SDL_SetWindowPosition(m_window.get(), m_x, m_y);
  }

  void showWindow(bool show, bool takeFocus) override {
    if (!m_window) return;
    m_showPending = show;
    m_raisePending = show && takeFocus;
    if (!show) {
      SDL_HideWindow(m_window.get());
      return;
    }
    if (m_presented) showNow();
  }

  void present(const Bitmap& frame) override {
    if (!m_window || frame.empty()) return;
    if (m_shaped) reshape(frame);
    SDL_Surface* surface = SDL_GetWindowSurface(m_window.get());
    if (!surface) {
      debugLine("kit: the window has no surface: %s\n", SDL_GetError());
      return;
    }
    const int width = std::min(frame.width, surface->w);
    const int height = std::min(frame.height, surface->h);
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
    // The premultiplied values as they are: a compositor expects them of a 32-bit window, and a
    // surface without alpha shows them as the frame over black, so that the faint edges of
    // glows that the shape keeps darken rather than glare.
    SDL_ConvertPixels(width, height, SDL_PIXELFORMAT_ARGB8888, frame.pixels.data(), frame.width * 4,
                      surface->format->format, surface->pixels, surface->pitch);
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(m_window.get());
    m_presented = true;
    if (m_showPending) showNow();
  }

  void destroyWindow() override {
    if (!m_window) return;
    WindowEvents* events = m_events;
    m_events = nullptr;
    if (events) events->OnSystemMessage(WM_DESTROY, 0, 0);
    m_window.reset();
    m_windowId = 0;
    m_nativeHandle = 0;
    m_shapeMask.clear();
    if (events) events->OnSystemMessage(WM_NCDESTROY, 0, 0);
  }

  LRESULT defaultHandling(UINT message, WPARAM, LPARAM) override {
    if (message == WM_CLOSE) destroyWindow();
    return 0;
  }

  std::uintptr_t nativeHandle() const override { return m_nativeHandle; }

  void waitEvents(int timeoutMs) override {
    if (!sdl::startEvents()) {
      // Nothing to wait on: a short pause keeps a caller's loop from spinning.
      SDL_Delay(static_cast<Uint32>(timeoutMs < 0 || timeoutMs > 100 ? 100 : timeoutMs));
      return;
    }
    SDL_Event event;
    if (!SDL_WaitEventTimeout(&event, timeoutMs < 0 ? -1 : timeoutMs)) return;
    handle(event);
    while (SDL_PollEvent(&event)) handle(event);
  }

  void wake() override {
    // One wake event in the queue at a time is enough, however many threads ask; the flag is
    // cleared when the window thread takes that event, so a wake after that queues a new one.
    if (!sdl::startEvents() || m_wakeQueued.exchange(true)) return;
    SDL_Event event{};
    event.type = sdl::wakeEventType();
    if (SDL_PushEvent(&event) != 1) {
      m_wakeQueued.store(false);
      debugLine("kit: the window thread can't be woken: %s\n", SDL_GetError());
    }
  }

  void messageBox(const std::string& text, const std::string& title) override {
    // No owner, no icon, one OK button. Our own box draws Chinese text; SDL's serves where X
    // does not.
    if (sdl::showX11MessageBox(text, title, *this)) return;
    if (SDL_ShowSimpleMessageBox(0, title.c_str(), text.c_str(), nullptr) != 0) {
      debugLine("kit: the message box can't be shown: %s\n", SDL_GetError());
      // The text still reaches someone: the same line as without a display.
      unattendedLine("box: " + title + " | " + text);
    }
  }

 private:
  // A shaped window is out of sight until its first shape; its position waits until then.
  bool placed() const { return !m_shaped || m_hasShape; }

  void showNow() {
    m_showPending = false;
    SDL_ShowWindow(m_window.get());
    if (m_raisePending) SDL_RaiseWindow(m_window.get());
    m_raisePending = false;
  }

  void reshape(const Bitmap& frame) {
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(m_window.get(), &width, &height);
    std::vector<std::uint8_t> mask(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    for (int y = 0; y < std::min(height, frame.height); ++y) {
      for (int x = 0; x < std::min(width, frame.width); ++x) {
        mask[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = frame.at(x, y) >> 24 != 0;
      }
    }
    if (m_hasShape && mask == m_shapeMask) return;
    sdl::Surface shape(SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_ARGB8888));
    if (!shape) return;
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(shape->pixels) +
                                                   static_cast<size_t>(y) * static_cast<size_t>(shape->pitch));
      for (int x = 0; x < width; ++x) {
        row[x] = mask[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] ? 0xFF000000u : 0;
      }
    }
    SDL_WindowShapeMode mode;
    mode.mode = ShapeModeBinarizeAlpha;
    mode.parameters.binarizationCutoff = 1;  // any alpha above 0 is inside
    if (SDL_SetWindowShape(m_window.get(), shape.get(), &mode) != 0) {
      debugLine("kit: the window can't take its shape: %s\n", SDL_GetError());
      return;
    }
    m_shapeMask = std::move(mask);
    if (!m_hasShape) {
      m_hasShape = true;
      SDL_SetWindowPosition(m_window.get(), m_x, m_y);
    }
  }

  void handle(const SDL_Event& event) {
    if (event.type == sdl::wakeEventType()) {
      m_wakeQueued.store(false);
      return;
    }
    if (event.type == SDL_QUIT) {
      if (m_events) m_events->OnSystemMessage(WM_CLOSE, 0, 0);
      return;
    }
    if (event.type != SDL_WINDOWEVENT || event.window.windowID != m_windowId || !m_events) return;
    switch (event.window.event) {
      case SDL_WINDOWEVENT_SHOWN:
      case SDL_WINDOWEVENT_EXPOSED:
      case SDL_WINDOWEVENT_RESTORED:
        m_events->OnExposed();
        break;
      case SDL_WINDOWEVENT_CLOSE:
        m_events->OnSystemMessage(WM_CLOSE, 0, 0);
        break;
      default:
        break;
    }
  }

  sdl::FontCache m_fonts;
  sdl::Window m_window;
  WindowEvents* m_events = nullptr;
  Uint32 m_windowId = 0;
  std::uintptr_t m_nativeHandle = 0;
  // Where the window goes; a shaped window only gets there with its first shape.
  int m_x = 0;
  int m_y = 0;
  // Shown only once it has a picture: a show asked for before the first frame waits for it.
  bool m_presented = false;
  bool m_showPending = false;
  bool m_raisePending = false;
  bool m_shaped = false;
  bool m_hasShape = false;
  std::vector<std::uint8_t> m_shapeMask;
  std::atomic<bool> m_wakeQueued{false};
};

}  // namespace

std::unique_ptr<Backend> createSystemBackend() { return std::make_unique<SdlBackend>(); }

// SDL's X11 and Wayland drivers both need a server to talk to; without one the run is unattended.
bool systemDisplayPresent() {
  return !platform::environmentVariable("DISPLAY").empty() || !platform::environmentVariable("WAYLAND_DISPLAY").empty();
}

}  // namespace kit
