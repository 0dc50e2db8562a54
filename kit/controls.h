// Controls of the window kit. Their state may be set from any thread: it is kept under a lock and
// the window thread reads it when it lays out and paints. A change that shows asks the paint
// manager for a new frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/image.h"
#include "kit/types.h"

namespace kit {

class CPaintManagerUI;
class Canvas;

// A background image as the skin names it: bkimage="res='120' restype='png'".
struct ImageRef {
  int resource = 0;  // 0: none
  std::string type;  // the resource type, upper case ("PNG", "GIF")
  bool empty() const { return resource == 0; }
};

class CControlUI {
 public:
  explicit CControlUI(std::string name = {});
  virtual ~CControlUI() = default;
  CControlUI(const CControlUI&) = delete;
  CControlUI& operator=(const CControlUI&) = delete;

  const std::string& GetName() const { return m_name; }
  void SetName(const std::string& name) { m_name = name; }
  CControlUI* GetParent() const { return m_parent; }
  void SetParent(CControlUI* parent) { m_parent = parent; }
  CPaintManagerUI* GetManager() const { return m_manager; }
  virtual void SetManager(CPaintManagerUI* manager) { m_manager = manager; }

  int GetFixedWidth() const;
  void SetFixedWidth(int width);
  int GetFixedHeight() const;
  void SetFixedHeight(int height);
  // Placed at its pos inside the parent instead of in the parent's flow.
  bool IsFloat() const { return m_float; }
  void SetFloat(bool floating) { m_float = floating; }
  // x, y of the top-left corner inside the parent; right and bottom when they are not 0.
  Rect GetFixedXY() const { return m_pos; }
  void SetPos(const Rect& pos) { m_pos = pos; }
  const ImageRef& GetBkImage() const { return m_bkImage; }
  void SetBkImage(const ImageRef& image) { m_bkImage = image; }

  // Where the last layout put the control, in window coordinates.
  Rect GetPos() const;
  void SetLayoutPos(const Rect& rect);

  // Asks the parent to lay out its children again (the next layout pass on the window thread).
  void NeedParentUpdate();
  // Asks this control to lay out again.
  void NeedUpdate();
  // How often a new layout was asked for; the layout pass resets nothing, tests read it.
  int LayoutRequests() const { return m_layoutRequests.load(); }
  // Asks for a new frame.
  void Invalidate();

  // Sets an attribute of the skin; false for one the control does not know.
  virtual bool SetAttribute(const std::string& name, const std::string& value);
  // Places the children (containers) once the control's own position is known.
  virtual void Layout() {}
  virtual void DoPaint(Canvas& canvas);
  // Children for containers; none for plain controls.
  virtual size_t GetCount() const { return 0; }
  virtual CControlUI* GetItemAt(size_t) const { return nullptr; }

 protected:
  mutable std::mutex m_mutex;

 private:
  std::string m_name;
  CControlUI* m_parent = nullptr;
  CPaintManagerUI* m_manager = nullptr;
  int m_fixedWidth = 0;
  int m_fixedHeight = 0;
  bool m_float = false;
  Rect m_pos;
  Rect m_layoutPos;
  ImageRef m_bkImage;
  std::atomic<int> m_layoutRequests{0};
};

// Children placed one below the other, floating ones at their own pos.
class CVerticalLayoutUI : public CControlUI {
 public:
  using CControlUI::CControlUI;
  void Add(std::unique_ptr<CControlUI> child);
  void SetManager(CPaintManagerUI* manager) override;
  void Layout() override;
  void DoPaint(Canvas& canvas) override;
  size_t GetCount() const override { return m_items.size(); }
  CControlUI* GetItemAt(size_t i) const override { return i < m_items.size() ? m_items[i].get() : nullptr; }

 private:
  std::vector<std::unique_ptr<CControlUI>> m_items;
};

class CLabelUI : public CControlUI {
 public:
  using CControlUI::CControlUI;

  std::string GetText() const;
  void SetText(const std::string& text);
  UINT GetTextStyle() const;
  // Replaces the whole style set.
  void SetTextStyle(UINT style);
  // 0xRRGGBB: the skin's "#AARRGGBB" with its alpha byte ignored, as the system's text drawing does.
  std::uint32_t GetTextColor() const { return m_textColor; }
  std::uint32_t GetDisabledTextColor() const { return m_disabledTextColor; }
  int GetFont() const { return m_font; }

  bool SetAttribute(const std::string& name, const std::string& value) override;
  void DoPaint(Canvas& canvas) override;

 private:
  std::string m_text;
  UINT m_textStyle = kTextLeft | kTextVCenter | kTextSingleLine;
  std::uint32_t m_textColor = 0;
  std::uint32_t m_disabledTextColor = 0;
  int m_font = -1;  // -1: the manager's default font
  // The last rendering of the text, reused while text, font and colour stay (window thread only).
  std::string m_renderedKey;
  Bitmap m_rendered;
};

// An animated picture whose frames advance by their own delays.
class CGifAnimUI : public CControlUI {
 public:
  using CControlUI::CControlUI;
  bool SetAttribute(const std::string& name, const std::string& value) override;
  void DoPaint(Canvas& canvas) override;
  bool IsAutoPlay() const { return m_autoPlay; }
  bool IsAutoSize() const { return m_autoSize; }

 private:
  bool m_autoPlay = true;
  bool m_autoSize = false;
};

// "#AARRGGBB" or "#RRGGBB" into 0xRRGGBB; false when it is not such a text.
bool parseColor(const std::string& text, std::uint32_t& rgb);
// "res='120' restype='png'" into its parts; false when it names no resource.
bool parseImageRef(const std::string& text, ImageRef& ref);

}  // namespace kit
