// URL recognition as the system does it.
#pragma once

#include <string>

namespace platform {

// True when the text begins with a URL scheme (Windows: the shell's PathIsURL; elsewhere a scheme
// of two or more letters, digits, "+", "-" or "." starting with a letter, then ":").
bool isUrl(const std::string& text);

}  // namespace platform
