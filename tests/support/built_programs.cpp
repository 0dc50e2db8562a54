/*
 * Takes the running executable's path up to and including its last separator and appends the name.
 */
#include "tests/support/built_programs.h"

#include "platform/fs.h"

namespace testing_support {

std::string builtProgram(const std::string& fileName) {
  const std::string self = platform::executablePath();
  return self.substr(0, self.rfind(platform::kPathSeparator) + 1) + fileName;
}

}  // namespace testing_support
