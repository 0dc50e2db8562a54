/*
 * Keeps a window's control tree and turns requests for change into frames. Invalidate raises the
 * dirty flag and wakes the backend; OnIdle then steps the animations, takes the flag and, if it
 * was up, lays out, paints and presents. Init has to come before AttachDialog, because without a
 * backend GetImage returns null and no picture would be sized or animated.
 */
#include "kit/paint_manager.h"

#include <algorithm>

#include "kit/canvas.h"
#include "kit/resources.h"
#include "kit/window.h"
#include "platform/debug.h"

namespace kit {

namespace {
void* g_instance = nullptr;

// Depth first, a control before its children, so when names repeat the first in skin order is
// returned.
CControlUI* findIn(CControlUI* control, const std::string& name) {
  if (!control) return nullptr;
  if (control->GetName() == name) return control;
  for (size_t i = 0; i < control->GetCount(); ++i) {
    if (CControlUI* found = findIn(control->GetItemAt(i), name)) return found;
  }
  return nullptr;
}

template <typename Visit>
void forEach(CControlUI* control, const Visit& visit) {
  if (!control) return;
  visit(control);
  for (size_t i = 0; i < control->GetCount(); ++i) forEach(control->GetItemAt(i), visit);
}
}  // namespace

void CPaintManagerUI::SetInstance(void* instance) { g_instance = instance; }
void* CPaintManagerUI::GetInstance() { return g_instance; }
void CPaintManagerUI::MessageLoop() { kit::MessageLoop::instance().Run(); }

void CPaintManagerUI::Init(Backend* backend, int width, int height) {
  m_backend = backend;
  m_width = width;
  m_height = height;
}

void CPaintManagerUI::AttachDialog(std::unique_ptr<CControlUI> root) {
  m_root = std::move(root);
  // The entries point into the previous tree, which the assignment above has just destroyed, so
  // they must go before anything reads them.
  m_animations.clear();
  if (!m_root) return;
  m_root->SetManager(this);
  forEach(m_root.get(), [this](CControlUI* control) {
    auto* gif = dynamic_cast<CGifAnimUI*>(control);
    if (!gif) return;
    const ImageFrames* image = GetImage(gif->GetBkImage());
    if (image && gif->IsAutoSize()) {
      gif->SetFixedWidth(image->width());
      gif->SetFixedHeight(image->height());
    }
    // A picture with one frame gets no entry; AnimationFrame then answers 0 for it and OnIdle asks
    // for no timed wake-up.
    if (image && gif->IsAutoPlay() && image->frames.size() > 1) {
      m_animations.push_back(
          Animation{gif, 0, std::chrono::steady_clock::now() + std::chrono::milliseconds(image->delaysMs[0])});
    }
  });
  Invalidate();
}

CControlUI* CPaintManagerUI::FindControl(const std::string& name) const { return findIn(m_root.get(), name); }

void CPaintManagerUI::AddFont(const FontSpec& font, bool isDefault) {
  m_fonts.push_back(font);
  // The first font serves as default until one is marked. With A, B marked and C, the index goes
  // 0, 1 and stays 1.
  if (isDefault || m_defaultFont < 0) m_defaultFont = static_cast<int>(m_fonts.size()) - 1;
}

const FontSpec& CPaintManagerUI::GetFont(int index) const {
  static const FontSpec fallback{"微软雅黑", 12, false};
  if (index >= 0 && static_cast<size_t>(index) < m_fonts.size()) return m_fonts[static_cast<size_t>(index)];
  if (m_defaultFont >= 0) return m_fonts[static_cast<size_t>(m_defaultFont)];
  return fallback;
}

const ImageFrames* CPaintManagerUI::GetImage(const ImageRef& ref) {
  if (ref.empty() || !m_backend) return nullptr;
  const auto key = std::make_pair(ref.type, ref.resource);
  auto it = m_images.find(key);
  // Failures are stored too, as a null entry, so a missing or undecodable image is tried and
  // logged only once. Entries are not removed here, so the returned pointer lasts as long as the
  // manager.
  if (it == m_images.end()) {
    std::unique_ptr<ImageFrames> image;
    std::string bytes;
    auto decoded = std::make_unique<ImageFrames>();
    if (!LoadResourceBytes(ref.type, ref.resource, bytes)) {
      debugLine("kit: no resource %d of type %s\n", ref.resource, ref.type.c_str());
    } else if (m_backend->decodeImage(bytes, *decoded) && !decoded->frames.empty()) {
      // Makes the delays match the frames, so a frame index is also valid for delaysMs: three
      // frames with the single delay 50 become 50, 100, 100.
      decoded->delaysMs.resize(decoded->frames.size(), 100);
      image = std::move(decoded);
    }
    it = m_images.emplace(key, std::move(image)).first;
  }
  return it->second.get();
}

void CPaintManagerUI::Invalidate() {
  // The flag goes up before the wake, so the woken loop finds it set.
  m_dirty.store(true);
  if (m_backend) m_backend->wake();
}

size_t CPaintManagerUI::AnimationFrame(const CControlUI* control) const {
  for (const Animation& animation : m_animations) {
    if (animation.control == control) return animation.frame;
  }
  return 0;
}

int CPaintManagerUI::advanceAnimations() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  int wait = -1;
  for (Animation& animation : m_animations) {
    const ImageFrames* image = GetImage(animation.control->GetBkImage());
    if (!image) continue;
    if (now >= animation.due) {
      animation.frame = (animation.frame + 1) % image->frames.size();
      // A late step starts the next delay now rather than racing to catch up.
      animation.due = now + milliseconds(image->delaysMs[animation.frame]);
      m_dirty.store(true);
    }
    const int left = static_cast<int>(duration_cast<milliseconds>(animation.due - now).count());
    // At least 1 ms, since a remainder under a millisecond rounds down to 0 and would make the
    // loop spin. With 40 and 0 left, wait becomes 40, then 1.
    wait = wait < 0 ? std::max(left, 1) : std::min(wait, std::max(left, 1));
  }
  return wait;
}

void CPaintManagerUI::layout() {
  if (!m_root) return;
  const int width = m_root->GetFixedWidth() > 0 ? m_root->GetFixedWidth() : m_width;
  const int height = m_root->GetFixedHeight() > 0 ? m_root->GetFixedHeight() : m_height;
  m_root->SetLayoutPos(Rect{0, 0, width, height});
  m_root->Layout();
}

Bitmap CPaintManagerUI::Render() {
  layout();
  Bitmap frame(m_width, m_height);
  // A new Bitmap is all zero, which is fully transparent; otherwise the frame starts as opaque
  // white.
  if (!m_transparent) std::fill(frame.pixels.begin(), frame.pixels.end(), 0xFFFFFFFFu);
  if (m_root && m_backend) {
    Canvas canvas(frame, *m_backend);
    m_root->DoPaint(canvas);
  }
  return frame;
}

int CPaintManagerUI::OnIdle() {
  if (!m_backend) return -1;
  const int wait = advanceAnimations();
  // The flag is cleared before rendering, so an Invalidate that arrives during Render raises it
  // again and gets its own frame.
  if (m_dirty.exchange(false)) m_backend->present(Render());
  return wait;
}

}  // namespace kit
