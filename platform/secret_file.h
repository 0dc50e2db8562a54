// A file only its owner may read: where the operator's signing key is kept.
#pragma once

#include <string>

namespace platform {

// Creates `path` anew (an existing name, a link included, makes it fail) readable and writable by
// the current user alone (mode 0600; on Windows an owner-only access list that inherits nothing),
// and writes `data` into it. False when it can't be made or written whole; a partly written file
// is removed.
bool writeSecretFile(const std::string& path, const std::string& data);

}  // namespace platform
