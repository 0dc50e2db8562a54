// Which font files draw the skin's faces. The skin names Windows' "微软雅黑" (Microsoft YaHei):
// its file is used where one is installed, else WenQuanYi Micro Hei, which Debian packages and
// which covers the same Chinese characters.
#pragma once

#include <string>
#include <vector>

namespace kit::sdl {

struct FontFiles {
  std::string yaHei;      // msyh.ttc or msyh.ttf, any case; empty when there is none
  std::string wenQuanYi;  // wqy-microhei.ttc found in the folders; empty when there is none
};

// The folders fontconfig reads by default: the system's, the local administrator's, the user's.
std::vector<std::string> usualFontFolders();

// Looks through the folders and everything below them (a bounded number of entries).
FontFiles findFontFiles(const std::vector<std::string>& folders);

// The files to try for a face, best first: YaHei for its own face, then WenQuanYi at Debian's
// place and where it was found.
std::vector<std::string> fontFilesFor(const std::string& face, const FontFiles& found);

// The same for the usual folders, searched once per process.
std::vector<std::string> fontFilesFor(const std::string& face);

}  // namespace kit::sdl
