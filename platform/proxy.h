// The web proxy a user's own settings name, where the system keeps them apart from the
// environment: on Windows the current user's Internet Settings, which WinHTTP, the browsers and
// the system's own downloads use. (On Linux a proxy is named by the *_proxy variables, which the
// transfer library reads itself.)
#pragma once

#include <optional>
#include <string>

namespace platform {

struct ProxySettings {
  // As the system keeps them: "host:port" for every scheme, or per scheme
  // "http=host:port;https=host:port".
  std::string servers;
  // The hosts reached directly, ";" between them: names with "*" as a wildcard ("*.example.com",
  // "10.*"), and "<local>" for every name without a dot.
  std::string bypass;
};

// The current user's static proxy; nothing when none is switched on, or on systems that keep
// none of their own. Read afresh at every call: a player may change it while the launcher runs.
std::optional<ProxySettings> userProxySettings();

}  // namespace platform
