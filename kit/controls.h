// Controls of the window kit. Their state may be set from any thread: it is kept under a lock and
// the window thread reads it when it lays out and paints.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "kit/types.h"

namespace kit {

class CControlUI {
 public:
  explicit CControlUI(std::string name = {});
  virtual ~CControlUI() = default;
  CControlUI(const CControlUI&) = delete;
  CControlUI& operator=(const CControlUI&) = delete;

  const std::string& GetName() const { return m_name; }
  CControlUI* GetParent() const { return m_parent; }
  void SetParent(CControlUI* parent) { m_parent = parent; }

  int GetFixedWidth() const;
  void SetFixedWidth(int width);

  // Asks the parent to lay out its children again (the next layout pass on the window thread).
  void NeedParentUpdate();
  // Asks this control to lay out again.
  void NeedUpdate();
  // How often a new layout was asked for; the layout pass resets nothing, tests read it.
  int LayoutRequests() const { return m_layoutRequests.load(); }

 protected:
  mutable std::mutex m_mutex;

 private:
  std::string m_name;
  CControlUI* m_parent = nullptr;
  int m_fixedWidth = 0;
  std::atomic<int> m_layoutRequests{0};
};

class CLabelUI : public CControlUI {
 public:
  using CControlUI::CControlUI;

  std::string GetText() const;
  void SetText(const std::string& text);
  UINT GetTextStyle() const;
  // Replaces the whole style set.
  void SetTextStyle(UINT style);

 private:
  std::string m_text;
  UINT m_textStyle = kTextLeft;
};

}  // namespace kit
