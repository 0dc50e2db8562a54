/*
 * Finds resources by type and number whatever the case of the type, by upper-casing it before the
 * comparison.
 */
#include "kit/resources.h"

#include <cctype>

namespace kit {

namespace {
std::string upper(std::string text) {
  // The cast matters where char is signed: toupper is undefined for negative values other than
  // EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

bool LoadResourceBytes(const std::string& type, int id, std::string& out) {
  return systemResourceBytes(upper(type), id, out);
}

bool findEmbeddedResource(const EmbeddedResource* table, std::size_t count, const std::string& upperType, int id,
                          std::string& out) {
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].id == id && upper(table[i].type) == upperType) {
      out.assign(reinterpret_cast<const char*>(table[i].data), table[i].size);
      return true;
    }
  }
  return false;
}

}  // namespace kit
