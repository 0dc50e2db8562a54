/*
 * Writes one INI entry through the Windows profile call, refusing malformed entries and empty
 * paths.
 */
#include "platform/profile.h"

#include "platform/win/win32.h"

namespace platform {

bool writeProfileString(const std::string& section, const std::string& key, const std::string& value,
                        const std::string& path) {
  if (!isWellFormedProfileEntry(section, key, value) || path.empty()) return false;
  // c_str() is never null, so this can't delete a key or section.
  return WritePrivateProfileStringW(win::widen(section).c_str(), win::widen(key).c_str(), win::widen(value).c_str(),
                                    win::widen(path).c_str()) != 0;
}

}  // namespace platform
