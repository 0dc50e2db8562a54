// Handing a file to another user, as a file planted by someone else would be.
#pragma once

#include <string>

namespace testing_support {

// Makes another user the owner of `path`. False, with the reason in `why`, where this process
// can't (a user without the right to give files away).
bool giveToAnotherUser(const std::string& path, std::string& why);

}  // namespace testing_support
