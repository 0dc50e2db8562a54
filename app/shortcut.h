// The desktop shortcut that starts the launcher from the installation directory.
#pragma once

#include <cstddef>
#include <string>

namespace app {

inline constexpr const char* kShortcutDescription = "Ambergrove";

// Longest shortcut file path, in characters: the system's path limit less its terminator.
inline constexpr std::size_t kMaxShortcutPathLength = 259;

// The launcher in the installation directory: Brannock.exe, or Brannock where programs carry
// no suffix.
std::string shortcutTarget();

// The shortcut file's path on `desktop`: the folder, a separator and the shortcut's file name.
std::string shortcutPath(const std::string& desktop);

// Creates or replaces the shortcut on `desktop` (the desktop folder's path) that starts
// `target`, described "Ambergrove", opening a normal window. False without a desktop path, when
// the shortcut's path would be longer than kMaxShortcutPathLength characters (a shortened name
// would be a different file), or when the file could not be saved.
bool createDesktopShortcut(const std::string& target, const std::string& desktop);

}  // namespace app
