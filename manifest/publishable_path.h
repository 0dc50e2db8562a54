// Whether a path may be published in a file list: the rule the publisher and its site check apply
// to every name, built from the very checks the launcher applies to every listed path
// (isContainedPath, platform::isStorableRelativePath), under both systems' name rules, since one
// list serves launchers on Windows and on Linux alike.
#pragma once

#include <string>

namespace manifest {

// Empty when every launcher can store and fetch `path` ("/" between names); else why not, for a
// message. Besides what the launchers refuse (a path leaving the installation, a name either
// system can't store) it refuses "\" (a separator on Windows, a letter elsewhere). Any other
// byte may be in a name: launchers percent-encode what an address can't carry as it is.
std::string unpublishableReason(const std::string& path);

}  // namespace manifest
