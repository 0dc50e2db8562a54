// Feeds arbitrary bytes to the file-list loader, then asks what the launcher would ask of the
// result: which paths it may touch.
#include <cstddef>
#include <cstdint>
#include <string>

#include "manifest/manifest.h"

namespace {
void discard(const std::string&, void*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  manifest::ModuleManifest manifest("", discard, nullptr);
  manifest.loadFromText(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& [key, asset] : manifest.assets) {
    (void)manifest::isContainedPath(asset.path);
    for (const auto& [name, file] : asset.content) (void)manifest::isContainedPath(file.path);
  }
  return 0;
}
