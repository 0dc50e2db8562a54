// The Windows backend: one layered popup window whose whole picture is replaced by each frame
// through UpdateLayeredWindow, so that transparency is per pixel and the system keeps the picture
// (nothing is ever painted in WM_PAINT).
#include <atomic>
#include <cstring>
#include <string>

#include "kit/backend.h"
#include "kit/win/gdiplus_text.h"
#include "kit/win/wic_image.h"
#include "kit/window.h"
#include "platform/debug.h"
// Last: <windows.h> defines macros (WM_CREATE, SendMessage, ...) that the kit's headers declare.
#include "platform/win/win32.h"

namespace kit {

namespace {

// Ends a waitEvents and lets queued work run, also inside modal loops (a message box on the
// window thread) that dispatch it to the window procedure.
constexpr UINT kWakeMessage = WM_APP + 1;

class ScreenDc {
 public:
  ScreenDc() : m_dc(GetDC(nullptr)) {}
  ~ScreenDc() {
    if (m_dc) ReleaseDC(nullptr, m_dc);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return m_dc; }

 private:
  HDC m_dc;
};

// A top-down 32-bit DIB section selected into a memory DC: the layout of our Bitmap, so a frame
// is copied in as it is.
class DibSurface {
 public:
  DibSurface() = default;
  ~DibSurface() { release(); }
  DibSurface(const DibSurface&) = delete;
  DibSurface& operator=(const DibSurface&) = delete;

  bool fit(int width, int height) {
    if (m_bits && width == m_width && height == m_height) return true;
    release();
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // negative: top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const ScreenDc screen;
    m_dc = CreateCompatibleDC(screen.get());
    if (!m_dc) return false;
    m_bitmap = CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, &m_bits, nullptr, 0);
    if (!m_bitmap || !m_bits) {
      release();
      return false;
    }
    m_previous = SelectObject(m_dc, m_bitmap);
    m_width = width;
    m_height = height;
    return true;
  }
  HDC dc() const { return m_dc; }
  void* bits() const { return m_bits; }

 private:
  void release() {
    if (m_dc && m_previous) SelectObject(m_dc, m_previous);
    if (m_bitmap) DeleteObject(m_bitmap);
    if (m_dc) DeleteDC(m_dc);
    m_dc = nullptr;
    m_bitmap = nullptr;
    m_previous = nullptr;
    m_bits = nullptr;
    m_width = 0;
    m_height = 0;
  }
  HDC m_dc = nullptr;
  HBITMAP m_bitmap = nullptr;
  HGDIOBJ m_previous = nullptr;
  void* m_bits = nullptr;
  int m_width = 0;
  int m_height = 0;
};

// Set by every wake: it ends the wait even when the wake message went to a loop that is not ours
// (a peek that took it away, a modal loop that dropped it as a thread message) while the backend
// still counted it as queued.
class WakeEvent {
 public:
  WakeEvent() : m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~WakeEvent() {
    if (m_event) CloseHandle(m_event);
  }
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  HANDLE get() const { return m_event; }

 private:
  HANDLE m_event;
};

class Win32Backend : public Backend {
 public:
  bool decodeImage(const std::string& bytes, ImageFrames& out) override { return win::decodeWithWic(bytes, out); }

  bool renderText(const std::string& text, const FontSpec& font, std::uint32_t rgb, Bitmap& out) override {
    return win::renderTextWithGdiplus(text, font, rgb & 0xFFFFFFu, out);
  }

  bool createWindow(const WindowParams& params, WindowEvents* events) override {
    if (m_hwnd.load()) {
      debugLine("kit: a second window was asked for; this backend shows one\n");
      return false;
    }
    const std::wstring className = platform::win::widen(params.className.empty() ? "KitWindow" : params.className);
    const HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_DBLCLKS;
    windowClass.lpfnWndProc = &Win32Backend::windowProcedure;
    windowClass.hInstance = module;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.lpszClassName = className.c_str();
    if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      debugLine("kit: the window class can't be registered (%lu)\n", GetLastError());
      return false;
    }

    m_events = events;
    m_windowThread = GetCurrentThreadId();
    const DWORD exStyle = WS_EX_LAYERED | (params.toolWindow ? WS_EX_TOOLWINDOW : 0);
    const DWORD style = WS_POPUP | (params.visible ? WS_VISIBLE : 0);
    // WM_NCCREATE takes the backend from the creation parameters; from there on every message of
    // the window reaches `events`, WM_CREATE before CreateWindowExW returns.
    const HWND hwnd = CreateWindowExW(exStyle, className.c_str(), platform::win::widen(params.title).c_str(), style,
                                      params.x, params.y, params.width, params.height, nullptr, nullptr, module, this);
    if (!hwnd) {
      debugLine("kit: the window can't be created (%lu)\n", GetLastError());
      m_events = nullptr;
      return false;
    }
    return true;
  }

  void centerWindow() override {
    const HWND hwnd = m_hwnd.load();
    if (!hwnd) return;
    RECT window{};
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!GetWindowRect(hwnd, &window) ||
        !GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor)) {
      return;
    }
    const RECT& work = monitor.rcWork;
    const int x = work.left + ((work.right - work.left) - (window.right - window.left)) / 2;
    const int y = work.top + ((work.bottom - work.top) - (window.bottom - window.top)) / 2;
    SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void showWindow(bool show, bool takeFocus) override {
    const HWND hwnd = m_hwnd.load();
    if (!hwnd) return;
    ShowWindow(hwnd, show ? (takeFocus ? SW_SHOW : SW_SHOWNA) : SW_HIDE);
    if (show && takeFocus) SetForegroundWindow(hwnd);
  }

  void present(const Bitmap& frame) override {
    const HWND hwnd = m_hwnd.load();
    if (!hwnd || frame.empty()) return;
    bool shown = m_surface.fit(frame.width, frame.height);
    if (shown) {
      std::memcpy(m_surface.bits(), frame.pixels.data(), frame.pixels.size() * sizeof(frame.pixels[0]));
      const ScreenDc screen;
      POINT origin{0, 0};
      SIZE size{frame.width, frame.height};
      BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
      shown =
          UpdateLayeredWindow(hwnd, screen.get(), nullptr, &size, m_surface.dc(), &origin, 0, &blend, ULW_ALPHA) != 0;
    }
    // Frames come many times a second; one line per spell of failures is enough.
    if (!shown && !m_presentFailing) debugLine("kit: a frame can't be shown (%lu)\n", GetLastError());
    m_presentFailing = !shown;
  }

  void destroyWindow() override {
    if (const HWND hwnd = m_hwnd.load()) DestroyWindow(hwnd);
  }

  LRESULT defaultHandling(UINT message, WPARAM wParam, LPARAM lParam) override {
    const HWND hwnd = m_hwnd.load();
    return hwnd ? DefWindowProcW(hwnd, message, wParam, lParam) : 0;
  }

  std::uintptr_t nativeHandle() const override { return reinterpret_cast<std::uintptr_t>(m_hwnd.load()); }

  void waitEvents(int timeoutMs) override {
    DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    if (m_wakeUnsent.exchange(false)) timeout = 0;
    // A wake message still queued ends this wait anyway; one that a loop not ours took away
    // (a thread message in a modal loop) must not keep later wakes from being posted.
    m_wakePosted = false;
    const HANDLE wakeEvent = m_wakeEvent.get();
    MsgWaitForMultipleObjectsEx(wakeEvent ? 1 : 0, wakeEvent ? &wakeEvent : nullptr, timeout, QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // PostQuitMessage ends the window thread's loop, as it does the system's own.
        MessageLoop::instance().Quit();
        return;
      }
      if (msg.message == kWakeMessage && !msg.hwnd) {
        onWake();
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  void wake() override {
    if (const HANDLE wakeEvent = m_wakeEvent.get()) SetEvent(wakeEvent);
    // One wake message in the queue is enough however many threads ask; it also lets queued work
    // run inside modal loops, which dispatch it to the window procedure.
    if (m_wakePosted.exchange(true)) return;
    bool posted = false;
    if (const HWND hwnd = m_hwnd.load()) posted = PostMessageW(hwnd, kWakeMessage, 0, 0) != 0;
    if (!posted) {
      if (const DWORD thread = m_windowThread.load()) posted = PostThreadMessageW(thread, kWakeMessage, 0, 0) != 0;
    }
    if (!posted) {
      m_wakePosted = false;
      m_wakeUnsent = true;
    }
  }

  void messageBox(const std::string& text, const std::string& title) override {
    MessageBoxW(nullptr, platform::win::widen(text).c_str(), platform::win::widen(title).c_str(), MB_OK);
  }

 private:
  static ::LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self && message == WM_NCCREATE) {
      self = static_cast<Win32Backend*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->m_hwnd = hwnd;
    }
    // The few messages before WM_NCCREATE (WM_GETMINMAXINFO) have no one to go to yet.
    if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
    return self->handle(hwnd, message, wParam, lParam);
  }

  ::LRESULT handle(HWND hwnd, UINT message, ::WPARAM wParam, ::LPARAM lParam) {
    if (message == kWakeMessage) {
      onWake();
      return 0;
    }
    WindowEvents* events = m_events;
    const ::LRESULT result =
        events ? events->OnSystemMessage(message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
      // The window is gone (and `events` may be too): later wakes go to the thread.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      HWND destroyed = hwnd;
      if (m_hwnd.compare_exchange_strong(destroyed, nullptr)) m_events = nullptr;
    }
    return result;
  }

  void onWake() {
    m_wakePosted = false;
    MessageLoop::instance().DrainQueued();
  }

  std::atomic<HWND> m_hwnd{nullptr};
  WindowEvents* m_events = nullptr;
  std::atomic<DWORD> m_windowThread{0};
  std::atomic<bool> m_wakePosted{false};
  std::atomic<bool> m_wakeUnsent{false};
  WakeEvent m_wakeEvent;
  DibSurface m_surface;
  bool m_presentFailing = false;
};

}  // namespace

std::unique_ptr<Backend> createSystemBackend() { return std::make_unique<Win32Backend>(); }

// Every interactive Windows session has a desktop to show the window on.
bool systemDisplayPresent() { return true; }

}  // namespace kit
