/*
 * Turns two environment settings, or the build's defaults, into the address prefixes for requests.
 * current() fixes both settings at its first call; the prefix methods then run them through
 * serverOrigin(), which settles scheme and trailing slashes, so that the fixed paths can be
 * appended directly.
 */
#include "update/servers.h"

#include <cctype>
#include <cstring>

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
  // A variable set to empty text counts as unset.
  std::string value = platform::environmentVariable(name);
  return value.empty() ? fallback : value;
}
}  // namespace

std::string serverOrigin(const std::string& setting) {
  for (const char* scheme : {"http://", "https://"}) {
    const size_t length = std::strlen(scheme);
    // Strictly longer, so a scheme with nothing after it is no match; it also keeps setting[i] in
    // range below.
    bool matches = setting.size() > length;
    for (size_t i = 0; matches && i < length; ++i) {
      matches = std::tolower(static_cast<unsigned char>(setting[i])) == scheme[i];
    }
    if (!matches) continue;
    std::string origin = scheme + setting.substr(length);
    while (origin.size() > length && origin.back() == '/') origin.pop_back();
    return origin;
  }
  // A bare host is requested exactly as it always was.
  return "http://" + setting;
}

ServerSettings ServerSettings::fromEnvironment() {
  return {setting("BRANNOCK_VERSION_SERVER", BRANNOCK_DEFAULT_VERSION_SERVER),
          setting("BRANNOCK_FILE_SERVER", BRANNOCK_DEFAULT_FILE_SERVER)};
}

const ServerSettings& ServerSettings::current() {
  static const ServerSettings settings = fromEnvironment();
  return settings;
}

std::string ServerSettings::versionPrefix() const {
  return serverOrigin(versionServer) + "/pc-spread-version-update/version/";
}

std::string ServerSettings::defaultFileServerUrl() const {
  return serverOrigin(fileServer) + "/pc-spread-version-update/files/default/";
}

}  // namespace update
