// What the kit needs of the system that shows its windows. The kit itself lays out the controls
// and composes every frame into a Bitmap; a backend decodes images, draws text into bitmaps, puts
// the finished frame on the screen and runs the system's event queue. Three exist: win/ (a
// layered window drawn from a premultiplied DIB), sdl/ (SDL2 on Linux) and headless/ (no window).
#pragma once

#include <memory>
#include <string>

#include "kit/image.h"
#include "kit/types.h"

namespace kit {

struct FontSpec {
  std::string face;  // as the skin names it, e.g. "微软雅黑"; a backend substitutes what it has
  int size = 12;     // character height in pixels
  bool bold = false;
};

struct WindowParams {
  std::string className;  // GetWindowClassName of the window
  std::string title;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool visible = false;     // WS_VISIBLE
  bool toolWindow = false;  // WS_EX_TOOLWINDOW: no taskbar button
};

// Where a backend delivers what happens to its window; all calls come on the window thread.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // Every system message of the window, with the system's numbers (WM_CREATE during creation,
  // WM_CLOSE when the user closes it, WM_NCDESTROY as the last one, the rest as they come).
  // Returns the message result.
  virtual LRESULT OnSystemMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
  // The window's picture was lost (exposed, restored): the next frame must be presented whole.
  virtual void OnExposed() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // PNG or GIF bytes into frames; an animated GIF gives every frame composed by its disposal with
  // its delay (delays under 20 ms count as 100 ms, as browsers do). False when it can't decode.
  virtual bool decodeImage(const std::string& bytes, ImageFrames& out) = 0;

  // One line of UTF-8 text in the font, in the colour 0xRRGGBB, as a premultiplied bitmap as tall
  // as the font's line height and as wide as the text's advance. False when there is no font.
  virtual bool renderText(const std::string& text, const FontSpec& font, std::uint32_t rgb, Bitmap& out) = 0;

  // Creates the window (not yet shown unless params.visible) and delivers WM_CREATE to `events`
  // before it returns. False when the system refuses.
  virtual bool createWindow(const WindowParams& params, WindowEvents* events) = 0;
  virtual void centerWindow() = 0;
  virtual void showWindow(bool show, bool takeFocus) = 0;
  // Shows a whole frame of the window's size; pixels with alpha 0 are see-through (and let the
  // mouse through where the system allows).
  virtual void present(const Bitmap& frame) = 0;
  // Destroys the window; WM_DESTROY and WM_NCDESTROY are delivered before it returns.
  virtual void destroyWindow() = 0;
  // The system's default handling of a window message (DefWindowProc); 0 where there is none.
  virtual LRESULT defaultHandling(UINT message, WPARAM wParam, LPARAM lParam) = 0;
  // A native handle of the window for diagnostics and tests (HWND, X11 window id); 0 without one.
  virtual std::uintptr_t nativeHandle() const = 0;

  // Window thread: waits up to timeoutMs (-1: no limit) for system events or wake(), and handles
  // the system events that came. Returns after wake() even when no system event came.
  virtual void waitEvents(int timeoutMs) = 0;
  // Any thread: makes a waitEvents in progress (or the next one) return soon.
  virtual void wake() = 0;

  // A message box with no owner, an OK button only and no icon; returns when it is closed. Any
  // thread.
  virtual void messageBox(const std::string& text, const std::string& title) = 0;
};

std::unique_ptr<Backend> createHeadlessBackend();
// The system's own backend, the one the build links in (win/ on Windows, sdl/ elsewhere).
std::unique_ptr<Backend> createSystemBackend();
// Whether the system's backend has a display to show its windows on; decided by that backend.
bool systemDisplayPresent();

// The process's backend: headless in unattended mode, else the system's. Created on first use.
Backend& backend();
// Tests put a backend of their choice in place before first use.
void setBackend(std::unique_ptr<Backend> replacement);

}  // namespace kit
