// The user's home folder: $HOME, else the password database's entry; empty when neither says.
#pragma once

#include <string>

namespace platform::posix {

std::string homeDirectory();

}  // namespace platform::posix
