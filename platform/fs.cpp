#include "platform/fs.h"

#include <type_traits>

namespace platform {

// Sizes, offsets and times of files are 64-bit in every build, the i686 one included: installers
// and packs pass 4 GiB, and a 32-bit type here would wrap silently.
static_assert(std::is_same_v<decltype(&InputFile::size), std::int64_t (InputFile::*)() const>, "file sizes are 64-bit");
static_assert(std::is_same_v<decltype(&InputFile::readAt), std::ptrdiff_t (InputFile::*)(std::int64_t, void*, std::size_t)>,
              "file offsets are 64-bit");
static_assert(std::is_same_v<decltype(&modificationTime), bool (*)(const std::string&, std::int64_t&)> &&
                  std::is_same_v<decltype(&setModificationTime), bool (*)(const std::string&, std::int64_t)>,
              "file times are 64-bit seconds");

bool writeWholeFile(const std::string& path, const std::string& data) {
  OutputFile file(path);
  return file.isOpen() && file.write(data.data(), data.size()) && file.close();
}

}  // namespace platform
