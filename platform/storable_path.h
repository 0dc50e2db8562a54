// Whether a relative path from outside (a listed file of the manifest) names something the
// system can store as given. A name it can't store is refused like a path that leaves the
// installation: otherwise it would be cut, changed or turned into a device by the system (Windows
// opens the console for "CON.txt" in any folder, drops a trailing dot, reads "a:b" as a stream of
// "a"), and two listed names could end up as one file.
#pragma once

#include <string>

namespace platform {

enum class NameRules {
  posix,    // components of at most 255 bytes, no control characters
  windows,  // the same with 255 UTF-16 units, and no reserved device names (CON, PRN, AUX, NUL,
            // COM1 to COM9, LPT1 to LPT9, also with an extension or the superscript digits), no
            // trailing dot or blank, none of < > : " | ? *
};

// The rules of the system we run on.
NameRules hostNameRules();

// True when every component of `path` (separated by "/" or "\") can be stored under `rules`:
// not empty as a whole, no component longer than 255 (bytes, or UTF-16 units under the Windows
// rules), no control character (below 0x20, 0x7f) anywhere, line breaks included, and under the
// Windows rules none of the names and characters above. Whether the path stays inside the
// installation (absolute paths, drive letters, "..") is another question: isContainedPath's.
bool isStorableRelativePath(const std::string& path, NameRules rules);
inline bool isStorableRelativePath(const std::string& path) { return isStorableRelativePath(path, hostNameRules()); }

}  // namespace platform
