#include "update/servers.h"

#include <cstdlib>

#ifndef BRANNOCK_DEFAULT_VERSION_SERVER
#error "the build names the default version server"
#endif
#ifndef BRANNOCK_DEFAULT_FILE_SERVER
#error "the build names the default file server"
#endif

namespace {
std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}
}  // namespace

ServerSettings ServerSettings::fromEnvironment() {
  return {setting("BRANNOCK_VERSION_SERVER", BRANNOCK_DEFAULT_VERSION_SERVER),
          setting("BRANNOCK_FILE_SERVER", BRANNOCK_DEFAULT_FILE_SERVER)};
}

const ServerSettings& ServerSettings::current() {
  static const ServerSettings settings = fromEnvironment();
  return settings;
}

std::string ServerSettings::versionPrefix() const {
  return "http://" + versionServer + "/pc-spread-version-update/version/";
}

std::string ServerSettings::defaultFileServerUrl() const {
  return "http://" + fileServer + "/pc-spread-version-update/files/default/";
}
