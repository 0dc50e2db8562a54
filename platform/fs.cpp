#include "platform/fs.h"

namespace platform {

bool writeWholeFile(const std::string& path, const std::string& data) {
  OutputFile file(path);
  return file.isOpen() && file.write(data.data(), data.size()) && file.close();
}

}  // namespace platform
