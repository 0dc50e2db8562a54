#include "kit/controls.h"

namespace kit {

CControlUI::CControlUI(std::string name) : m_name(std::move(name)) {}

int CControlUI::GetFixedWidth() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fixedWidth;
}

void CControlUI::SetFixedWidth(int width) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fixedWidth = width;
}

void CControlUI::NeedParentUpdate() {
  if (m_parent) m_parent->NeedUpdate();
}

void CControlUI::NeedUpdate() { ++m_layoutRequests; }

std::string CLabelUI::GetText() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_text;
}

void CLabelUI::SetText(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_text = text;
}

UINT CLabelUI::GetTextStyle() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_textStyle;
}

void CLabelUI::SetTextStyle(UINT style) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_textStyle = style;
}

}  // namespace kit
