/*
 * Reads and changes the process environment, treating an empty value and an unset variable as the
 * same.
 */
#include "platform/env.h"

#include <cstdlib>

namespace platform {

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
  // The first '=' ends the name in an environment entry.
  if (name.empty() || name.find('=') != std::string::npos) return false;
  if (value.empty()) return unsetenv(name.c_str()) == 0;
  return setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::string environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

}  // namespace platform
