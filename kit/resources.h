// The executable's own resources (the skin layout and its images), looked up by type and number.
// On Windows they are the module's resources, compiled in by the resource compiler; elsewhere the
// same bytes are embedded at build time in a table that the executable links in.
#pragma once

#include <cstddef>
#include <string>

namespace kit {

// The bytes of resource `id` of `type` ("XML", "PNG", "GIF"; upper or lower case); false when the
// module has no such resource.
bool LoadResourceBytes(const std::string& type, int id, std::string& out);

// One entry of the embedded table.
struct EmbeddedResource {
  const char* type;
  int id;
  const unsigned char* data;
  std::size_t size;
};

// Resource `id` of `upperType` in an embedded table whose types may be in either case.
bool findEmbeddedResource(const EmbeddedResource* table, std::size_t count, const std::string& upperType, int id,
                          std::string& out);

// Where the system keeps the executable's resources; the system's backend provides it (the
// module's resources on Windows, the embedded table elsewhere). The type comes in upper case.
bool systemResourceBytes(const std::string& upperType, int id, std::string& out);

}  // namespace kit
