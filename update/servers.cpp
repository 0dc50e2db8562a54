#include "update/servers.h"

#include "platform/env.h"

#ifndef BRANNOCK_DEFAULT_VERSION_SERVER
#error "the build names the default version server"
#endif
#ifndef BRANNOCK_DEFAULT_FILE_SERVER
#error "the build names the default file server"
#endif

namespace update {

namespace {
std::string setting(const char* name, const char* fallback) {
  std::string value = platform::environmentVariable(name);
  return value.empty() ? fallback : value;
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

}  // namespace update
