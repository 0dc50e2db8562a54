/*
 * Joins the installation directory or the desktop folder with fixed names, and saves a shortcut
 * only once its path has passed the length limit.
 */
#include "app/shortcut.h"

#include "platform/fs.h"
#include "platform/shell.h"
#include "files/fileutil.h"

namespace app {

namespace {

// Characters, not bytes: a UTF-8 continuation byte does not start one.
std::size_t characterCount(const std::string& utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) {
    // Continuation bytes have the form 10xxxxxx: "é" is C3 A9 and only C3 is counted, so two bytes
    // give 1.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

std::string shortcutTarget() { return files::installDirectory() + "Brannock" + platform::kExecutableSuffix; }

std::string shortcutPath(const std::string& desktop) {
  return desktop + platform::kPathSeparator + platform::kShortcutFileName;
}

bool createDesktopShortcut(const std::string& target, const std::string& desktop) {
  if (desktop.empty()) return false;
  const std::string path = shortcutPath(desktop);
  if (characterCount(path) > kMaxShortcutPathLength) return false;
  return platform::saveShortcut(path, target, kShortcutDescription, platform::kShowNormal);
}

}  // namespace app
