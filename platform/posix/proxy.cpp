#include "platform/proxy.h"

namespace platform {

// The *_proxy variables are the system's settings here, and libcurl reads them itself.
std::optional<ProxySettings> userProxySettings() { return std::nullopt; }

}  // namespace platform
