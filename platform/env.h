// The process environment, which started programs inherit. Names and values are UTF-8.
#pragma once

#include <string>

namespace platform {

// Sets a variable for this process and the programs it starts afterwards; an empty value
// removes it. False for an empty name, a name containing "=", or when the system refuses.
// Not safe while other threads read the environment.
bool setEnvironmentVariable(const std::string& name, const std::string& value);

// The variable's value; empty when it is not set.
std::string environmentVariable(const std::string& name);

}  // namespace platform
