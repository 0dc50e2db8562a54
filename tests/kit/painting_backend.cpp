/*
 * Turns pictures and text into pixels a test can predict exactly, and forwards window and event
 * calls to a headless backend it owns. Decoding, rendering and presenting record what they were
 * asked under one mutex; the getters lock the same mutex and return copies, so a test may read
 * them from another thread. present() also signals the condition variable on which
 * waitForPresented() sleeps. Skin::load() builds the controls, initialises the manager on this
 * backend and attaches the tree, and must succeed before its controls are looked up or rendered.
 */
#include "tests/kit/painting_backend.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "tests/kit/bounded_wait.h"

namespace testing_support {

namespace {

// Demands exactly eight hex digits first, because strtoul alone would also accept a sign, a 0x
// prefix or trailing text. "80FF0000" is read as alpha 0x80 and red 0xFF; on failure the output
// keeps its value.
bool parseColour(const std::string& token, std::uint32_t& premultipliedColour) {
  if (token.size() != 8 || token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  const auto argb = static_cast<std::uint32_t>(std::strtoul(token.c_str(), nullptr, 16));
  premultipliedColour = kit::premultiplied(static_cast<std::uint8_t>(argb >> 24), static_cast<std::uint8_t>(argb >> 16),
                                           static_cast<std::uint8_t>(argb >> 8), static_cast<std::uint8_t>(argb));
  return true;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "正a" is the four bytes E6 AD
// A3 61 and counts as 2.
size_t characters(const std::string& utf8) {
  size_t count = 0;
  for (char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace

PaintingBackend::PaintingBackend() : m_headless(kit::createHeadlessBackend()) {}

bool PaintingBackend::decodeImage(const std::string& bytes, kit::ImageFrames& out) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before parsing, so refused bytes count as a call too.
    ++m_decodeCalls;
  }
  std::istringstream in(bytes);
  std::string magic;
  int width = 0;
  int height = 0;
  if (!(in >> magic >> width >> height) || magic != "kit-test-picture" || width <= 0 || height <= 0) return false;
  // Frames collect in a local and reach `out` only after the whole text has parsed, so a refusal
  // halfway leaves the caller's frames untouched.
  kit::ImageFrames decoded;
  std::string word;
  while (in >> word) {
    int delay = 0;
    if (word != "frame" || !(in >> delay)) return false;
    kit::Bitmap frame(width, height);
    std::string token;
    if (!(in >> token)) return false;
    if (token == "fill") {
      std::uint32_t colour = 0;
      if (!(in >> token) || !parseColour(token, colour)) return false;
      for (std::uint32_t& pixel : frame.pixels) pixel = colour;
    } else {
      for (size_t i = 0; i < frame.pixels.size(); ++i) {
        // The first colour was already read above, to tell it from "fill", so reading resumes at i
        // = 1. Surplus colours end up in the outer loop, where they are refused for not being
        // "frame".
        if ((i > 0 && !(in >> token)) || !parseColour(token, frame.pixels[i])) return false;
      }
    }
    decoded.frames.push_back(std::move(frame));
    decoded.delaysMs.push_back(delay);
  }
  if (decoded.frames.empty()) return false;
  out = std::move(decoded);
  return true;
}

bool PaintingBackend::renderText(const std::string& text, const kit::FontSpec& font, std::uint32_t rgb,
                                 kit::Bitmap& out) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_renderCalls;
    m_renderedFonts.push_back(font);
  }
  if (font.size <= 0) return false;
  out = kit::Bitmap(static_cast<int>(characters(text)) * font.size, font.size);
  // At full alpha the premultiplied and straight values are the same, so the colour needs no
  // conversion.
  for (std::uint32_t& pixel : out.pixels) pixel = 0xFF000000u | rgb;
  return true;
}

bool PaintingBackend::createWindow(const kit::WindowParams& params, kit::WindowEvents* events) {
  return m_headless->createWindow(params, events);
}
void PaintingBackend::centerWindow() { m_headless->centerWindow(); }
void PaintingBackend::showWindow(bool show, bool takeFocus) { m_headless->showWindow(show, takeFocus); }

// Keeps a copy of the frame and does not pass it on to the headless backend.
void PaintingBackend::present(const kit::Bitmap& frame) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_presentCount;
    m_lastPresented = frame;
  }
  m_presentedSignal.notify_all();
}

void PaintingBackend::destroyWindow() { m_headless->destroyWindow(); }
kit::LRESULT PaintingBackend::defaultHandling(kit::UINT message, kit::WPARAM wParam, kit::LPARAM lParam) {
  return m_headless->defaultHandling(message, wParam, lParam);
}
std::uintptr_t PaintingBackend::nativeHandle() const { return m_headless->nativeHandle(); }
void PaintingBackend::waitEvents(int timeoutMs) { m_headless->waitEvents(timeoutMs); }
void PaintingBackend::wake() { m_headless->wake(); }
void PaintingBackend::messageBox(const std::string& text, const std::string& title) {
  m_headless->messageBox(text, title);
}

int PaintingBackend::decodeCalls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_decodeCalls;
}

int PaintingBackend::renderCalls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_renderCalls;
}

std::vector<kit::FontSpec> PaintingBackend::renderedFonts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_renderedFonts;
}

int PaintingBackend::presentCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_presentCount;
}

kit::Bitmap PaintingBackend::lastPresented() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastPresented;
}

bool PaintingBackend::waitForPresented(const std::function<bool(const kit::Bitmap&)>& wanted) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate runs with m_mutex held, so `wanted` must not call this backend's getters, which
  // would deadlock. It is tested before sleeping, so a frame already presented counts; only the
  // latest frame is looked at, and one quickly replaced can be missed.
  return m_presentedSignal.wait_for(lock, kWaitBound, [&] { return m_presentCount > 0 && wanted(m_lastPresented); });
}

std::vector<std::string> picture(const kit::Bitmap& frame, const std::vector<std::pair<std::uint32_t, char>>& palette) {
  std::vector<std::string> rows;
  for (int y = 0; y < frame.height; ++y) {
    std::string row;
    for (int x = 0; x < frame.width; ++x) {
      char letter = '?';
      for (const auto& entry : palette) {
        // The search goes on after a match, so the last entry wins if a palette lists a value
        // twice.
        if (entry.first == frame.at(x, y)) letter = entry.second;
      }
      row += letter;
    }
    rows.push_back(row);
  }
  return rows;
}

bool Skin::load(const std::string& xml, int width, int height) {
  std::unique_ptr<kit::CControlUI> root = kit::CDialogBuilder().Create(xml, manager, &error);
  if (!root) return false;
  manager.Init(&backend, width, height);
  manager.AttachDialog(std::move(root));
  return true;
}

kit::Rect Skin::pos(const std::string& name) const {
  const kit::CControlUI* control = find(name);
  return control ? control->GetPos() : kit::Rect{-1, -1, -1, -1};
}

}  // namespace testing_support
