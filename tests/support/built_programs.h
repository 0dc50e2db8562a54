// The programs the build puts beside the test executables: probes, helpers, the stand-ins and the
// launcher itself.
#pragma once

#include <string>

namespace testing_support {

// The path of `fileName` in the test executable's own directory. The name is taken as it is:
// add platform::kExecutableSuffix for a program that carries the system's suffix.
std::string builtProgram(const std::string& fileName);

}  // namespace testing_support
