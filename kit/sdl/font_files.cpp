/*
 * Chooses the font files to try for a face. The usual folders are walked once, remembering the
 * first match for each of two fonts, and fontFilesFor turns that result into a list ordered by
 * preference.
 */
#include "kit/sdl/font_files.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/env.h"

namespace kit::sdl {

namespace {

namespace fs = std::filesystem;

const char* const kWenQuanYiPath = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// A font folder can be large; the walk stops after this many entries rather than hold up the
// first label.
constexpr int kMostFontEntries = 50000;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool isYaHei(const std::string& face) { return face == "微软雅黑" || lower(face) == "microsoft yahei"; }

}  // namespace

std::vector<std::string> usualFontFolders() {
  std::vector<std::string> folders = {"/usr/share/fonts", "/usr/local/share/fonts"};
  const std::string home = platform::environmentVariable("HOME");
  if (!home.empty()) {
    folders.push_back(home + "/.local/share/fonts");
    folders.push_back(home + "/.fonts");
  }
  return folders;
}

FontFiles findFontFiles(const std::vector<std::string>& folders) {
  FontFiles found;
  int entries = 0;
  for (const std::string& folder : folders) {
    std::error_code error;
    fs::recursive_directory_iterator it(fs::u8path(folder), fs::directory_options::skip_permission_denied, error);
    // The entry count runs across all folders together, while an error ends only the folder it
    // occurred in, because error is new for each. A folder that does not exist is passed over this
    // way.
    for (; !error && it != fs::recursive_directory_iterator() && entries < kMostFontEntries; it.increment(error)) {
      ++entries;
      const std::string name = lower(it->path().filename().u8string());
      if (found.yaHei.empty() && (name == "msyh.ttc" || name == "msyh.ttf")) found.yaHei = it->path().u8string();
      if (found.wenQuanYi.empty() && name == "wqy-microhei.ttc") found.wenQuanYi = it->path().u8string();
    }
  }
  return found;
}

std::vector<std::string> fontFilesFor(const std::string& face, const FontFiles& found) {
  std::vector<std::string> files;
  if (isYaHei(face) && !found.yaHei.empty()) files.push_back(found.yaHei);
  // Added without checking that it exists, so the list is never empty and the caller must be ready
  // for a file that won't open.
  files.push_back(kWenQuanYiPath);
  if (!found.wenQuanYi.empty() && found.wenQuanYi != kWenQuanYiPath) files.push_back(found.wenQuanYi);
  return files;
}

std::vector<std::string> fontFilesFor(const std::string& face) {
  // Initialised on the first call, even with several threads calling; fonts installed later are
  // not noticed until the process restarts.
  static const FontFiles found = findFontFiles(usualFontFolders());
  return fontFilesFor(face, found);
}

}  // namespace kit::sdl
