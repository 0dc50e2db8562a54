// A file only its owner may read: where the operator's signing key is kept.
#pragma once

#include <string>

namespace platform {

// Whether the bytes are on the disk when the call returns. A key must be; a record that is checked
// whole when it is read back, and ignored when damaged, may as well be lost with the power, and
// then costs no wait for the disk.
enum class Flush { toDisk, whenTheSystemWill };

// Creates `path` anew (an existing name, a link included, makes it fail) readable and writable by
// the current user alone (mode 0600; on Windows an owner-only access list that inherits nothing),
// and writes `data` into it. False when it can't be made or written whole; a partly written file
// is removed.
bool writeSecretFile(const std::string& path, const std::string& data, Flush flush = Flush::toDisk);

}  // namespace platform
