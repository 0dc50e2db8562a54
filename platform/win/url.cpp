#include "platform/url.h"

#include "platform/win/win32.h"  // before any other system header

#include <shlwapi.h>

namespace platform {

bool isUrl(const std::string& text) { return PathIsURLW(win::widen(text).c_str()) != FALSE; }

}  // namespace platform
