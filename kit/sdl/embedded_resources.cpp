// Executables on this system carry no resources of their own: the build embeds the skin's files
// in a table that an executable links in when it shows the skin.
#include "kit/resources.h"

// Provided by the executable's embedded resource table when it links one; absent otherwise.
extern "C" const kit::EmbeddedResource* brannock_embedded_resources(std::size_t* count) __attribute__((weak));

namespace kit {

bool systemResourceBytes(const std::string& upperType, int id, std::string& out) {
  if (!brannock_embedded_resources) return false;
  std::size_t count = 0;
  const EmbeddedResource* table = brannock_embedded_resources(&count);
  return findEmbeddedResource(table, count, upperType, id, out);
}

}  // namespace kit
