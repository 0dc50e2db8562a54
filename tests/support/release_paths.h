// Where the launcher looks on the version server, as the tests' servers lay it out.
#pragma once

#include <string>

namespace testing_support {

// The server list of `version`, below the version server's root (no leading "/").
inline std::string serverListPath(const std::string& version = "3.6.0.0") {
  return "pc-spread-version-update/version/" + version + "/updates.txt";
}

}  // namespace testing_support
