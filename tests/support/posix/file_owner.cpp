#include "tests/support/file_owner.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testing_support {

bool giveToAnotherUser(const std::string& path, std::string& why) {
  // "nobody", which every system has and nobody logs in as.
  if (::chown(path.c_str(), 65534, 65534) == 0) return true;
  why = std::string("chown: ") + std::strerror(errno) + " (giving a file away needs root)";
  return false;
}

}  // namespace testing_support
