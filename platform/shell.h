// The user's desktop and the shortcuts on it.
#pragma once

#include <string>

namespace platform {

#ifdef _WIN32
inline constexpr const char* kShortcutFileName = "Ambergrove.lnk";
inline constexpr const char* kExecutableSuffix = ".exe";
#else
// A freedesktop.org desktop entry: what Linux desktops show as a launcher icon.
inline constexpr const char* kShortcutFileName = "Ambergrove.desktop";
inline constexpr const char* kExecutableSuffix = "";
#endif

// Show command of a shortcut that opens a normal window.
inline constexpr int kShowNormal = 1;

// The user's desktop folder, without a trailing separator; empty when there is none. Linux:
// XDG_DESKTOP_DIR from ${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs, else $HOME/Desktop;
// empty when that folder does not exist or is the home folder itself (the user turned the
// desktop off).
std::string desktopFolder();

// Creates or replaces the shortcut file at `path` that starts `target`, titled `description`.
// Windows: a shell link saved through IShellLinkW (COM must be initialised on this thread).
// Linux: a desktop entry of mode 0755, which desktops require before they launch one; the
// show command has no counterpart there. True when the file was saved; an empty path or target
// is refused.
bool saveShortcut(const std::string& path, const std::string& target, const std::string& description, int showCmd);

// COM for the calling thread while the object lives, for threads that are not the program's
// main thread (which initialises it once at start-up). Nothing to do elsewhere than Windows.
class ComScope {
 public:
  ComScope();
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool m_initialised = false;
};

}  // namespace platform
