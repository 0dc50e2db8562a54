#include "platform/shell.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fs.h"
#include "platform/posix/home.h"
#include "platform/posix/whole_file.h"

namespace platform {

namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string readText(const std::string& path) {
  InputFile file(path);
  std::string text;
  char buffer[4096];
  for (std::ptrdiff_t n; text.size() < (1u << 20) && (n = file.read(buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// One line of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/yyy" or XDG_DESKTOP_DIR="/yyy", the only two
// forms the file may use; yyy is escaped as in a shell's double quotes.
bool parseDesktopLine(const std::string& line, const std::string& home, std::string& folder) {
  static const std::string kName = "XDG_DESKTOP_DIR";
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line.compare(at, kName.size(), kName) != 0) return false;
  at = line.find_first_not_of(" \t", at + kName.size());
  if (at == std::string::npos || line[at] != '=') return false;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line[at] != '"') return false;
  ++at;
  std::string value;
  bool closed = false;
  for (; at < line.size(); ++at) {
    char c = line[at];
    if (c == '"') {
      closed = true;
      break;
    }
    if (c == '\\' && at + 1 < line.size()) c = line[++at];
    value += c;
  }
  if (!closed) return false;
  if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
    folder = home + value.substr(5);
  } else if (!value.empty() && value[0] == '/') {
    folder = value;
  } else {
    return false;
  }
  folder = withoutTrailingSlashes(folder);
  return true;
}

}  // namespace

std::string desktopFolder() {
  const std::string home = withoutTrailingSlashes(posix::homeDirectory());
  if (home.empty()) return {};
  std::string config;
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    config = home + "/.config";
  }
  std::string folder = home + "/Desktop";
  const std::string dirs = readText(withoutTrailingSlashes(config) + "/user-dirs.dirs");
  // The file is sourced by shells, so the last assignment wins.
  for (size_t at = 0; at < dirs.size();) {
    size_t end = dirs.find('\n', at);
    if (end == std::string::npos) end = dirs.size();
    std::string found;
    if (parseDesktopLine(dirs.substr(at, end - at), home, found)) folder = found;
    at = end + 1;
  }
  // A desktop set to the home folder is how the user turns the desktop off; files put there
  // would only clutter the home folder.
  if (folder == home || fileKind(folder) != FileKind::directory) return {};
  return folder;
}

namespace {

// Desktop-entry string values escape these characters.
std::string escapeString(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An Exec argument quoted whole, so blanks and shell characters in the path are taken literally:
// inside the quotes '"', '`', '$' and '\' take a backslash, and '%' is doubled so that no field
// code is read into it. The result is a string value, escaped as such in turn.
std::string execArgument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escapeString(quoted);
}

}  // namespace

bool saveShortcut(const std::string& path, const std::string& target, const std::string& description, int) {
  if (path.empty() || target.empty()) return false;
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      escapeString(description) +
      "\n"
      "Exec=" +
      execArgument(target) +
      "\n"
      "Terminal=false\n";
  return posix::replaceWholeFile(path, entry, 0755);
}

ComScope::ComScope() = default;

ComScope::~ComScope() { (void)m_initialised; }

}  // namespace platform
