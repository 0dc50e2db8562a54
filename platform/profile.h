// Windows profile (INI) files: sections in square brackets holding lines of key=value.
#pragma once

#include <string>

namespace platform {

// Sets key=value in [section] of the file at `path`, as Windows' profile writer does: the file
// and the section are created when missing (a new section goes to the end of the file), an
// existing key keeps its place and gets the new value, a new key goes to the end of its section.
// Section and key names match without regard to ASCII case. Every other line is left as it
// was. False when the file could not be written, or when a name or the value would break the
// line structure (a line break, "=" in the key, "]" in the section, an empty name).
bool writeProfileString(const std::string& section, const std::string& key, const std::string& value,
                        const std::string& path);

// What writeProfileString accepts: names and a value that stay one line of their own kind.
inline bool isWellFormedProfileEntry(const std::string& section, const std::string& key, const std::string& value) {
  const std::string lineBreaks("\r\n\0", 3);
  const auto breaksLine = [&lineBreaks](const std::string& text) {
    return text.find_first_of(lineBreaks) != std::string::npos;
  };
  return !section.empty() && !key.empty() && !breaksLine(section) && !breaksLine(key) && !breaksLine(value) &&
         section.find(']') == std::string::npos && key.find('=') == std::string::npos && key[0] != '[';
}

}  // namespace platform
