/*
 * Implements the controls of a window: attributes given as text set them up, Layout hands each
 * child its rectangle from the top down, and DoPaint draws them into a canvas in the same order.
 * Layout must have run before painting, because painting reads the stored rectangles. Sizes,
 * rectangles, label text and text style are guarded by each control's mutex. Changes reach the
 * screen through Invalidate, which asks the manager the control is attached to.
 */
#include "kit/controls.h"

#include <cstdlib>
#include <cstring>

#include "kit/canvas.h"
#include "kit/paint_manager.h"

namespace kit {

namespace {
bool isTrue(const std::string& value) { return value == "true"; }

int toInt(const std::string& value) { return static_cast<int>(std::strtol(value.c_str(), nullptr, 10)); }

// "x,y,right,bottom"; missing numbers count as 0.
Rect parseRect(const std::string& value) {
  int parts[4] = {0, 0, 0, 0};
  const char* p = value.c_str();
  for (int i = 0; i < 4 && *p; ++i) {
    char* end = nullptr;
    // Where no number can be read, strtol leaves `end` at `p`, so the remaining parts stay 0 and
    // the count of four ends the loop. "10,20" gives {10, 20, 0, 0}.
    parts[i] = static_cast<int>(std::strtol(p, &end, 10));
    p = end;
    while (*p == ',' || *p == ' ') ++p;
  }
  return Rect{parts[0], parts[1], parts[2], parts[3]};
}

// The value of key='...' inside an image description.
std::string imageField(const std::string& text, const std::string& key) {
  const std::string opening = key + "='";
  size_t at = 0;
  while ((at = text.find(opening, at)) != std::string::npos) {
    // The key must start the text or follow a space, so that looking for `res` doesn't stop inside
    // `hires='5'`.
    if (at == 0 || text[at - 1] == ' ') {
      const size_t start = at + opening.size();
      const size_t end = text.find('\'', start);
      if (end == std::string::npos) return {};
      return text.substr(start, end - start);
    }
    at += opening.size();
  }
  return {};
}

const Bitmap* currentFrame(CControlUI& control, CPaintManagerUI* manager) {
  if (!manager || control.GetBkImage().empty()) return nullptr;
  const ImageFrames* image = manager->GetImage(control.GetBkImage());
  if (!image) return nullptr;
  const size_t frame = manager->AnimationFrame(&control);
  // A frame number past the end falls back to the first frame, so the image must hold at least
  // one.
  return &image->frames[frame < image->frames.size() ? frame : 0];
}

void paintBackground(CControlUI& control, Canvas& canvas) {
  const Rect pos = control.GetPos();
  if (const Bitmap* frame = currentFrame(control, control.GetManager())) {
    canvas.drawBitmap(*frame, pos.left, pos.top, pos);
  }
}
}  // namespace

bool parseColor(const std::string& text, std::uint32_t& rgb) {
  if (text.empty() || text[0] != '#') return false;
  const std::string digits = text.substr(1);
  if (digits.size() != 6 && digits.size() != 8) return false;
  if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
  // With eight digits the first two are dropped: "#FF336699" gives 0x336699. `rgb` is written only
  // on success, so a bad value leaves the caller's colour as it was.
  rgb = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16)) & 0xFFFFFFu;
  return true;
}

bool parseImageRef(const std::string& text, ImageRef& ref) {
  const std::string resource = imageField(text, "res");
  const int id = toInt(resource);
  // A missing `res` reads as empty text and so as 0, which is refused here before `ref` is
  // touched.
  if (id <= 0) return false;
  ref.resource = id;
  ref.type = imageField(text, "restype");
  for (char& c : ref.type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return true;
}

CControlUI::CControlUI(std::string name) : m_name(std::move(name)) {}

int CControlUI::GetFixedWidth() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fixedWidth;
}

void CControlUI::SetFixedWidth(int width) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only stores the number. A rectangle changes when the parent's Layout next reads it, so the
  // caller has to ask for that, for instance with NeedParentUpdate.
  m_fixedWidth = width;
}

int CControlUI::GetFixedHeight() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fixedHeight;
}

void CControlUI::SetFixedHeight(int height) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fixedHeight = height;
}

Rect CControlUI::GetPos() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_layoutPos;
}

void CControlUI::SetLayoutPos(const Rect& rect) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_layoutPos = rect;
}

void CControlUI::NeedParentUpdate() {
  // A control without a parent asks for nothing here.
  if (m_parent) m_parent->NeedUpdate();
}

void CControlUI::NeedUpdate() {
  ++m_layoutRequests;
  Invalidate();
}

void CControlUI::Invalidate() {
  if (m_manager) m_manager->Invalidate();
}

// Returns false for an unknown name or an image description without a usable resource number; the
// earlier image then stays. Derived controls handle their own names first and pass the rest on to
// this one.
bool CControlUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "name") {
    m_name = value;
  } else if (name == "float") {
    m_float = isTrue(value);
  } else if (name == "pos") {
    m_pos = parseRect(value);
  } else if (name == "width") {
    SetFixedWidth(toInt(value));
  } else if (name == "height") {
    SetFixedHeight(toInt(value));
  } else if (name == "bkimage") {
    ImageRef ref;
    if (!parseImageRef(value, ref)) return false;
    m_bkImage = ref;
  } else {
    return false;
  }
  return true;
}

void CControlUI::DoPaint(Canvas& canvas) { paintBackground(*this, canvas); }

void CVerticalLayoutUI::Add(std::unique_ptr<CControlUI> child) {
  child->SetParent(this);
  // A child added before the container has a manager gets it later, when SetManager passes it down
  // the tree.
  if (GetManager()) child->SetManager(GetManager());
  m_items.push_back(std::move(child));
}

void CVerticalLayoutUI::SetManager(CPaintManagerUI* manager) {
  CControlUI::SetManager(manager);
  for (auto& item : m_items) item->SetManager(manager);
}

void CVerticalLayoutUI::Layout() {
  const Rect area = GetPos();
  int flowTop = area.top;
  for (auto& item : m_items) {
    const int width = item->GetFixedWidth();
    const int height = item->GetFixedHeight();
    Rect rect;
    if (item->IsFloat()) {
      // pos gives the corner inside the parent; a right or bottom of 0 leaves the fixed size.
      const Rect pos = item->GetFixedXY();
      // All four numbers of `pos` count from the parent's top-left corner. In a parent at (100,
      // 100), "10,20,90,60" without a fixed size gives {110, 120, 190, 160}; with a fixed size of
      // 80 by 30 it gives {110, 120, 190, 150}. Floating children leave `flowTop` alone.
      rect.left = area.left + pos.left;
      rect.top = area.top + pos.top;
      rect.right = pos.right != 0 && width == 0 ? area.left + pos.right : rect.left + width;
      rect.bottom = pos.bottom != 0 && height == 0 ? area.top + pos.bottom : rect.top + height;
    } else {
      // A child without a fixed height takes all that is left. In an area 200 high, a child of 50
      // gets 0 to 50, the next one with height 0 gets 50 to 200, and a third would start at 200.
      rect = Rect{area.left, flowTop, width > 0 ? area.left + width : area.right,
                  height > 0 ? flowTop + height : area.bottom};
      flowTop = rect.bottom;
    }
    // Must come before the child's own Layout, which starts from the rectangle set here.
    item->SetLayoutPos(rect);
    item->Layout();
  }
}

void CVerticalLayoutUI::DoPaint(Canvas& canvas) {
  CControlUI::DoPaint(canvas);
  // Children go over the background, and later ones cover earlier ones where they overlap.
  for (auto& item : m_items) item->DoPaint(canvas);
}

std::string CLabelUI::GetText() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_text;
}

void CLabelUI::SetText(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting the same text again asks for no repaint.
    if (m_text == text) return;
    m_text = text;
  }
  // Called after the lock is released, so that the manager is never entered with this label's
  // mutex held.
  Invalidate();
}

UINT CLabelUI::GetTextStyle() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_textStyle;
}

void CLabelUI::SetTextStyle(UINT style) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_textStyle == style) return;
    m_textStyle = style;
  }
  Invalidate();
}

bool CLabelUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "text") {
    SetText(value);
  } else if (name == "textcolor") {
    return parseColor(value, m_textColor);
  } else if (name == "disabledtextcolor") {
    return parseColor(value, m_disabledTextColor);
  } else if (name == "font") {
    m_font = toInt(value);
  } else {
    return CControlUI::SetAttribute(name, value);
  }
  return true;
}

void CLabelUI::DoPaint(Canvas& canvas) {
  CControlUI::DoPaint(canvas);
  const std::string text = GetText();
  if (text.empty() || !GetManager()) return;
  const FontSpec& font = GetManager()->GetFont(m_font);
  // The rendered line is kept between paints and made anew only when this key changes. Alignment
  // isn't part of it, since it only moves the finished bitmap.
  const std::string key =
      text + '\n' + font.face + '\n' + std::to_string(font.size) + '\n' + std::to_string(m_textColor);
  if (key != m_renderedKey) {
    m_rendered = Bitmap();
    // Stored before rendering, so a failed attempt isn't repeated at every paint but only once the
    // key differs.
    m_renderedKey = key;
    if (!canvas.backend().renderText(text, font, m_textColor, m_rendered)) m_rendered = Bitmap();
  }
  if (!m_rendered.empty()) canvas.drawTextBitmap(m_rendered, GetPos(), GetTextStyle());
}

bool CGifAnimUI::SetAttribute(const std::string& name, const std::string& value) {
  if (name == "autoplay") {
    m_autoPlay = isTrue(value);
  } else if (name == "autosize") {
    m_autoSize = isTrue(value);
  } else {
    return CControlUI::SetAttribute(name, value);
  }
  return true;
}

// Needs no drawing of its own: the background painting already asks the manager which frame this
// control is at.
void CGifAnimUI::DoPaint(Canvas& canvas) { CControlUI::DoPaint(canvas); }

}  // namespace kit
