// The headless backend with pictures: it decodes a plain text picture format and draws text as
// solid blocks, so that tests of the neutral kit can say exactly what each frame must look like.
//
// A picture:   kit-test-picture <width> <height>
//              frame <delay ms> fill <AARRGGBB>            one colour everywhere, or
//              frame <delay ms> <AARRGGBB> ...             width x height pixels, row by row
// Colours are straight (not premultiplied); the decoded frames are premultiplied as a real
// backend's are. A line of text is a block `font.size` pixels tall and `font.size` pixels wide per
// character, opaque in the text's colour.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/backend.h"
#include "kit/paint_manager.h"

namespace testing_support {

class PaintingBackend : public kit::Backend {
 public:
  PaintingBackend();

  bool decodeImage(const std::string& bytes, kit::ImageFrames& out) override;
  bool renderText(const std::string& text, const kit::FontSpec& font, std::uint32_t rgb, kit::Bitmap& out) override;

  bool createWindow(const kit::WindowParams& params, kit::WindowEvents* events) override;
  void centerWindow() override;
  void showWindow(bool show, bool takeFocus) override;
  void present(const kit::Bitmap& frame) override;
  void destroyWindow() override;
  kit::LRESULT defaultHandling(kit::UINT message, kit::WPARAM wParam, kit::LPARAM lParam) override;
  std::uintptr_t nativeHandle() const override;
  void waitEvents(int timeoutMs) override;
  void wake() override;
  void messageBox(const std::string& text, const std::string& title) override;

  int decodeCalls() const;
  int renderCalls() const;
  // The fonts text was drawn in, in order.
  std::vector<kit::FontSpec> renderedFonts() const;
  int presentCount() const;
  kit::Bitmap lastPresented() const;
  // Any thread: waits until a presented frame satisfies `wanted` (true) or a while has passed.
  bool waitForPresented(const std::function<bool(const kit::Bitmap&)>& wanted);

 private:
  std::unique_ptr<kit::Backend> m_headless;
  mutable std::mutex m_mutex;
  std::condition_variable m_presentedSignal;
  int m_decodeCalls = 0;
  int m_renderCalls = 0;
  std::vector<kit::FontSpec> m_renderedFonts;
  int m_presentCount = 0;
  kit::Bitmap m_lastPresented;
};

// A frame as rows of letters, one per pixel, by `palette` (pixel value to letter); '?' for a
// pixel the palette does not name. Failures then show the whole picture.
std::vector<std::string> picture(const kit::Bitmap& frame, const std::vector<std::pair<std::uint32_t, char>>& palette);

// A skin built into a paint manager of its own, on the backend with pictures.
class Skin {
 public:
  // False (and the builder's reason in error) when the builder refuses the text.
  bool load(const std::string& xml, int width, int height);

  kit::CControlUI* find(const std::string& name) const { return manager.FindControl(name); }
  kit::CLabelUI* label(const std::string& name) const { return dynamic_cast<kit::CLabelUI*>(find(name)); }
  // Where the layout put a control; all -1 for a name the skin lacks.
  kit::Rect pos(const std::string& name) const;
  // A new frame, as picture() shows it.
  std::vector<std::string> render(const std::vector<std::pair<std::uint32_t, char>>& palette) {
    return picture(manager.Render(), palette);
  }

  // The backend outlives the manager that draws on it.
  PaintingBackend backend;
  kit::CPaintManagerUI manager;
  std::string error;
};

}  // namespace testing_support
