#include "platform/url.h"

namespace platform {

namespace {
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }
}  // namespace

// A one-letter scheme would be a drive letter, which is no URL.
bool isUrl(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon < 2 || !isAlpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    if (!isSchemeChar(text[i])) return false;
  }
  return true;
}

}  // namespace platform
