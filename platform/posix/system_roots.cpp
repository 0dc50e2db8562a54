#include "platform/system_roots.h"

namespace platform {

// libcurl's OpenSSL checks every chain against the system's certificate folder itself.
const std::string& rootsForOwnCheck() {
  static const std::string none;
  return none;
}

}  // namespace platform
