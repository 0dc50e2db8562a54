#include "platform/storable_path.h"

#include <cstddef>

namespace platform {

namespace {

constexpr std::size_t kLongestComponent = 255;

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsIgnoringCase(const std::string& text, const char* word) {
  std::size_t i = 0;
  for (; word[i]; ++i) {
    if (i >= text.size() || upper(text[i]) != word[i]) return false;
  }
  return i == text.size();
}

// UTF-16 units of a UTF-8 text: one per character, two for those beyond U+FFFF (four-byte
// sequences). Bytes that are no valid UTF-8 count one each, as the conversion would replace them.
std::size_t utf16Units(const std::string& text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// "CON", "con.txt", "COM1.tar.gz", "LPT9 .log", "COM¹": the part before the first dot, without
// trailing blanks, names a device in every folder.
bool isReservedDeviceName(const std::string& component) {
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalsIgnoringCase(base, device)) return true;
  }
  for (const char* prefix : {"COM", "LPT"}) {
    if (base.size() < 4 || !equalsIgnoringCase(base.substr(0, 3), prefix)) continue;
    const std::string digit = base.substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    // Superscript one, two and three count as digits there.
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

bool isStorableComponent(const std::string& component, NameRules rules) {
  for (char ch : component) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (rules == NameRules::posix) return component.size() <= kLongestComponent;
  if (utf16Units(component) > kLongestComponent) return false;
  for (char c : component) {
    if (c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') return false;
  }
  if (component == "." || component == "..") return true;  // containment is judged elsewhere
  if (!component.empty() && (component.back() == '.' || component.back() == ' ')) return false;
  return !isReservedDeviceName(component);
}

}  // namespace

NameRules hostNameRules() {
#ifdef _WIN32
  return NameRules::windows;
#else
  return NameRules::posix;
#endif
}

bool isStorableRelativePath(const std::string& path, NameRules rules) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!isStorableComponent(component, rules)) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace platform
