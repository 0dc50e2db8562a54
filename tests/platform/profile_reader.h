// Reads a value back out of a profile (INI) file the way Windows' profile reader finds it, so a
// test can tell what a written file means whatever its layout.
#pragma once

#include <optional>
#include <string>

#include "files/fileutil.h"

namespace testing_support {

inline std::string trimmedProfileText(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

inline bool sameProfileName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first section of that name, and in it the first entry of that key.
inline std::optional<std::string> profileValue(const std::string& content, const std::string& section,
                                               const std::string& key) {
  bool inSection = false;
  bool seenSection = false;
  size_t at = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    const std::string line = trimmedProfileText(content.substr(at, end - at));
    at = end + 1;
    if (!line.empty() && line[0] == '[') {
      if (seenSection) return std::nullopt;
      inSection = sameProfileName(trimmedProfileText(line.substr(1, line.find(']') - 1)), section);
      seenSection = inSection;
      continue;
    }
    const auto equals = line.find('=');
    if (inSection && equals != std::string::npos && sameProfileName(trimmedProfileText(line.substr(0, equals)), key)) {
      return trimmedProfileText(line.substr(equals + 1));
    }
  }
  return std::nullopt;
}

inline std::optional<std::string> profileFileValue(const std::string& path, const std::string& section,
                                                   const std::string& key) {
  return profileValue(files::readWholeFile(path), section, key);
}

}  // namespace testing_support
