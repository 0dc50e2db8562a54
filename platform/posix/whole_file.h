// Replacing a file as a whole, so that readers and crashes see the old content or the new one,
// never a mixture or a half-written file.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform::posix {

// Writes `data` to a hidden temporary file beside `path`, gives it `mode`, flushes it to the
// disk and renames it over `path`. False, with `path` untouched, when any step fails.
bool replaceWholeFile(const std::string& path, const std::string& data, mode_t mode);

}  // namespace platform::posix
