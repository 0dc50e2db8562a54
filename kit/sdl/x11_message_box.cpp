/*
 * Shows a message box straight through Xlib and holds the calling thread until it is dismissed.
 * The text is first laid out and drawn into one bitmap with the backend's own text rendering; only
 * when that has worked is a window created, so a false result leaves nothing on screen and the
 * caller can use another box. From then on a private event loop copies the bitmap out on exposure
 * and tests clicks against the button rectangle saved with it.
 */
#include "kit/sdl/x11_message_box.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "kit/canvas.h"

namespace kit::sdl {

namespace {

// The look of the system's own box: white text area, grey button band, one button on the right.
constexpr int kMargin = 24;
constexpr int kBandHeight = 48;
constexpr int kButtonWidth = 88;
constexpr int kButtonHeight = 28;
constexpr int kMinimumWidth = 260;
// Plain RGB, as renderText takes it; the colours below are written straight into the bitmap and so
// carry a full alpha byte.
constexpr std::uint32_t kTextColour = 0x000000;
constexpr std::uint32_t kPaper = 0xFFFFFFFFu;
constexpr std::uint32_t kBand = 0xFFF0F0F0u;
constexpr std::uint32_t kButtonFace = 0xFFE1E1E1u;
constexpr std::uint32_t kButtonEdge = 0xFF0078D7u;  // the default button's focus edge
const FontSpec kBoxFont{"微软雅黑", 14, false};

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Splits at line feeds and drops one carriage return before each. The result has at least one
// entry: empty text gives one empty line, and "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    // Must come before the step forward: npos + 1 wraps to 0 and would start the text over.
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// Overwrites without blending. Right and bottom are exclusive, and parts outside the bitmap are
// clipped.
void fill(Bitmap& target, const Rect& rect, std::uint32_t colour) {
  for (int y = std::max(rect.top, 0); y < std::min(rect.bottom, target.height); ++y) {
    for (int x = std::max(rect.left, 0); x < std::min(rect.right, target.width); ++x) target.at(x, y) = colour;
  }
}

struct BoxPicture {
  Bitmap pixels;
  // In picture coordinates, which are also window coordinates because the picture is put at 0,0;
  // mouse events can be tested against it directly.
  Rect button;
};

// The whole box as one opaque picture; Expose puts it on the screen as it is.
bool drawBox(const std::string& text, Backend& drawer, int screenWidth, BoxPicture& out) {
  std::vector<Bitmap> lines;
  int textWidth = 0;
  int lineHeight = 0;
  for (const std::string& line : linesOf(text)) {
    Bitmap rendered;
    // An empty line still comes back with the font's height, so blank lines keep their room.
    if (!drawer.renderText(line, kBoxFont, kTextColour, rendered)) return false;
    textWidth = std::max(textWidth, rendered.width);
    lineHeight = std::max(lineHeight, rendered.height);
    lines.push_back(std::move(rendered));
  }
  // Text 300 wide gives 300 + 48 = 348; text 100 wide gives 148, raised to 260. On a 1920 screen
  // the limit is 1880.
  const int width =
      std::min(std::max(textWidth + 2 * kMargin, kMinimumWidth), std::max(screenWidth - 40, kMinimumWidth));
  const int textHeight = std::max(static_cast<int>(lines.size()) * lineHeight, lineHeight);
  const int height = kMargin + textHeight + kMargin + kBandHeight;
  Bitmap picture(width, height);
  fill(picture, Rect{0, 0, width, height - kBandHeight}, kPaper);
  fill(picture, Rect{0, height - kBandHeight, width, height}, kBand);
  Canvas canvas(picture, drawer);
  int y = kMargin;
  for (const Bitmap& line : lines) {
    canvas.drawTextBitmap(line, Rect{kMargin, y, width - kMargin, y + lineHeight}, kTextLeft);
    y += lineHeight;
  }
  // For a 260 by 115 box this is 160 to 248 across and 77 to 105 down: 12 from the right edge,
  // centred in the band.
  const Rect button{width - 12 - kButtonWidth, height - kBandHeight + (kBandHeight - kButtonHeight) / 2, width - 12,
                    height - kBandHeight + (kBandHeight + kButtonHeight) / 2};
  // The face is filled one pixel smaller on each side, which leaves the edge colour as a border.
  fill(picture, button, kButtonEdge);
  fill(picture, Rect{button.left + 1, button.top + 1, button.right - 1, button.bottom - 1}, kButtonFace);
  Bitmap label;
  // Without a label the button stays blank but still works.
  if (drawer.renderText("OK", kBoxFont, kTextColour, label)) {
    canvas.drawTextBitmap(label, button, kTextCenter | kTextVCenter);
  }
  out.pixels = std::move(picture);
  out.button = button;
  return true;
}

bool hostIsLittleEndian() {
  const std::uint32_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// An XImage over the picture's pixels; the picture keeps owning them.
struct ImageRelease {
  // XDestroyImage would otherwise free the pixel memory, which belongs to the bitmap's vector.
  void operator()(XImage* image) const {
    image->data = nullptr;
    XDestroyImage(image);
  }
};

// Xlib wants format 32 data as an array of longs, not of 32-bit integers; an Atom has that size.
void setAtomProperty(Display* display, Window window, const char* property, const char* value) {
  Atom atom = XInternAtom(display, value, False);
  XChangeProperty(display, window, XInternAtom(display, property, False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&atom), 1);
}

bool inside(const Rect& rect, int x, int y) {
  return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

}  // namespace

bool showX11MessageBox(const std::string& text, const std::string& title, Backend& drawer) {
  std::unique_ptr<Display, DisplayClose> connection(XOpenDisplay(nullptr));
  if (!connection) return false;
  Display* display = connection.get();
  const int screen = DefaultScreen(display);
  Visual* visual = DefaultVisual(display, screen);
  // The picture's pixels go to the server as they are: that needs 24-bit colour in 32-bit pixels,
  // red highest, as every current X server's default visual has.
  if (DefaultDepth(display, screen) != 24 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF) {
    return false;
  }
  BoxPicture box;
  if (!drawBox(text, drawer, DisplayWidth(display, screen), box)) return false;
  const int width = box.pixels.width;
  const int height = box.pixels.height;
  // The zero line length lets Xlib work it out as width times 4, matching the bitmap's unpadded
  // rows. The image borrows box.pixels, so box is declared first and outlives it.
  std::unique_ptr<XImage, ImageRelease> image(
      XCreateImage(display, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(box.pixels.pixels.data()),
                   static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0));
  // A server may pack depth 24 into 3 bytes per pixel, which the bitmap's 4-byte pixels would not
  // fit.
  if (!image || image->bits_per_pixel != 32) return false;
  // XCreateImage assumes the server's byte order, but these pixels are host integers; with the
  // order stated, XPutImage swaps when the two differ.
  image->byte_order = hostIsLittleEndian() ? LSBFirst : MSBFirst;

  const int x = (DisplayWidth(display, screen) - width) / 2;
  const int y = (DisplayHeight(display, screen) - height) / 2;
  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(display, screen);
  // The close request needs no bit here, since client messages arrive whatever the mask.
  attributes.event_mask = ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  const Window window = XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWBackPixel | CWEventMask, &attributes);

  // Title, class and the hints that make it a fixed-size dialog where it was placed.
  std::vector<char> titleText(title.begin(), title.end());
  titleText.push_back('\0');
  char className[] = "BrannockMessageBox";
  XClassHint classHint{className, className};
  XSizeHints* sizeHints = XAllocSizeHints();
  XWMHints* wmHints = XAllocWMHints();
  // The allocation can return null; the box then goes up without these hints.
  if (sizeHints) {
    sizeHints->flags = USPosition | PMinSize | PMaxSize;
    sizeHints->x = x;
    sizeHints->y = y;
    sizeHints->min_width = sizeHints->max_width = width;
    sizeHints->min_height = sizeHints->max_height = height;
  }
  if (wmHints) {
    wmHints->flags = InputHint | StateHint;
    wmHints->input = True;
    wmHints->initial_state = NormalState;
  }
  Xutf8SetWMProperties(display, window, titleText.data(), titleText.data(), nullptr, 0, sizeHints, wmHints, &classHint);
  if (sizeHints) XFree(sizeHints);
  if (wmHints) XFree(wmHints);
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  // Both properties are set before mapping, because a window manager reads the initial state when
  // the window is mapped.
  setAtomProperty(display, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG");
  setAtomProperty(display, window, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  // Without this protocol a window manager may close the box by killing the connection, and Xlib's
  // default handling of that ends the process.
  Atom closeRequest = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &closeRequest, 1);

  GC gc = XCreateGC(display, window, 0, nullptr);
  XMapRaised(display, window);
  bool pressed = false;
  bool focused = false;
  for (bool open = true; open;) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case Expose:
        // The count tells how many Expose events still follow, so a series of them costs one full
        // redraw.
        if (event.xexpose.count == 0) {
          XPutImage(display, window, gc, image.get(), 0, 0, 0, 0, static_cast<unsigned>(width),
                    static_cast<unsigned>(height));
        }
        if (!focused) {
          // Without a window manager nobody else gives the box the keyboard. Only a viewable
          // window may take the focus, and one that is being exposed is viewable.
          XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
          focused = true;
        }
        break;
      case KeyPress: {
        // Index 0 is the key without modifiers, so Shift changes nothing.
        const KeySym key = XLookupKeysym(&event.xkey, 0);
        if (key == XK_Return || key == XK_KP_Enter || key == XK_Escape || key == XK_space) open = false;
        break;
      }
      case ButtonPress:
        // A press only arms the button; the release must also land on it, so dragging off cancels.
        // Pressing another mouse button disarms it too.
        pressed = event.xbutton.button == Button1 && inside(box.button, event.xbutton.x, event.xbutton.y);
        break;
      case ButtonRelease:
        if (pressed && event.xbutton.button == Button1 && inside(box.button, event.xbutton.x, event.xbutton.y)) {
          open = false;
        }
        pressed = false;
        break;
      case ClientMessage:
        // Other window manager protocols use the same message type, so the first data value
        // decides.
        if (static_cast<Atom>(event.xclient.data.l[0]) == closeRequest) open = false;
        break;
      default:
        break;
    }
  }
  XFreeGC(display, gc);
  XDestroyWindow(display, window);
  XSync(display, False);
  return true;
}

}  // namespace kit::sdl
