// The paint manager of a window: the control tree the skin built, its fonts and images, the
// layout, and the frames it composes for the backend to show.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/backend.h"
#include "kit/controls.h"
#include "kit/image.h"

namespace kit {

class CPaintManagerUI {
 public:
  CPaintManagerUI() = default;
  CPaintManagerUI(const CPaintManagerUI&) = delete;
  CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

  // The module whose resources hold the skins (the instance handle on Windows).
  static void SetInstance(void* instance);
  static void* GetInstance();
  // Runs the kit's message loop on the calling thread until the quit message.
  static void MessageLoop();

  // Binds the manager to the backend that shows its window and to the window's size.
  void Init(Backend* backend, int width, int height);
  // Takes the tree the skin built; the controls learn their manager.
  void AttachDialog(std::unique_ptr<CControlUI> root);
  CControlUI* GetRoot() const { return m_root.get(); }
  CControlUI* FindControl(const std::string& name) const;

  // Fonts in the skin's order; the default one serves controls that name none.
  void AddFont(const FontSpec& font, bool isDefault);
  const FontSpec& GetFont(int index) const;
  size_t GetFontCount() const { return m_fonts.size(); }
  // A transparent background: only what the controls draw is visible.
  void SetTransparent(bool transparent) { m_transparent = transparent; }
  bool IsTransparent() const { return m_transparent; }
  // The window's initial size from the skin (0, 0 when the skin gives none).
  void SetInitSize(int width, int height) {
    m_initWidth = width;
    m_initHeight = height;
  }
  int GetInitWidth() const { return m_initWidth; }
  int GetInitHeight() const { return m_initHeight; }

  // A resource image, decoded by the backend on first use; null when it can't be had.
  const ImageFrames* GetImage(const ImageRef& ref);

  // Any thread: a new frame is needed.
  void Invalidate();
  // Window thread: lays out, advances animations and presents a frame when one is needed.
  // Returns the milliseconds until it wants to run again, -1 when only a change will need it.
  int OnIdle();
  // Window thread: lays the tree out and composes one frame of the window's size.
  Bitmap Render();
  // The frame index an animated control shows now.
  size_t AnimationFrame(const CControlUI* control) const;

 private:
  struct Animation {
    CControlUI* control;
    size_t frame = 0;
    std::chrono::steady_clock::time_point due;
  };
  void layout();
  int advanceAnimations();

  Backend* m_backend = nullptr;
  int m_width = 0;
  int m_height = 0;
  int m_initWidth = 0;
  int m_initHeight = 0;
  bool m_transparent = false;
  std::unique_ptr<CControlUI> m_root;
  std::vector<FontSpec> m_fonts;
  int m_defaultFont = -1;
  std::map<std::pair<std::string, int>, std::unique_ptr<ImageFrames>> m_images;
  std::vector<Animation> m_animations;
  std::atomic<bool> m_dirty{true};
};

// Builds a control tree from a skin layout (XML).
class CDialogBuilder {
 public:
  // The root control, with fonts and window attributes given to `manager`; null (and a reason in
  // `error`) when the text is not a skin.
  std::unique_ptr<CControlUI> Create(const std::string& xml, CPaintManagerUI& manager, std::string* error = nullptr);
};

}  // namespace kit
