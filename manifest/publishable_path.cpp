/*
 * Runs a path through the checks in turn and returns the reason of the first that fails, so their
 * order decides which message appears.
 */
#include "manifest/publishable_path.h"

#include "manifest/manifest.h"
#include "platform/storable_path.h"

namespace manifest {

std::string unpublishableReason(const std::string& path) {
  if (path.empty()) return "an empty name";
  if (!isContainedPath(path)) return "it would leave the installation directory";
  if (path.find('\\') != std::string::npos) return "\"\\\" is a separator on Windows";
  // Both rule sets are applied, whichever system this runs on.
  if (!platform::isStorableRelativePath(path, platform::NameRules::windows)) return "Windows can't store the name";
  if (!platform::isStorableRelativePath(path, platform::NameRules::posix)) return "Linux can't store the name";
  return {};
}

}  // namespace manifest
