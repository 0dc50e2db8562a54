// Small stateless helpers on paths and files that the whole launcher shares. Paths are UTF-8.
//
// Error convention of this folder (with md5.h): a failure is the empty text, false, or an empty
// list; listFiles alone returns the system's error code (0: done), because its callers tell a walk
// that stopped from one that found nothing. Nothing throws, nothing is logged here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace files {

// The game's installation directory: the 32-bit program-files folder, then "QEVDON", with a
// final separator. Empty when the system names no such folder. Asked afresh on every call.
std::string installDirectory();

// Directory of the running executable, without a trailing separator.
std::string exeDirectory();

// Longer than two characters, an ASCII letter, then ":" (so "C:" alone is false).
bool hasDriveLetter(const std::string& path);

// True when the path names an existing object that is not a directory. A path that is not
// rooted (no drive letter on Windows, no leading "/" elsewhere) is taken relative to the
// executable's directory.
bool isFile(const std::string& path);

// The whole file as text up to its first zero byte; empty when it can't be opened or read.
std::string readWholeFile(const std::string& path);
// The whole file, zero bytes and all; empty when it can't be opened or read, or is larger than a
// string of this build can hold.
std::string readFileBytes(const std::string& path);

// Appends the full path of every file below `directory` to `files`, depth first in the order the
// system lists them, skipping every name that begins with ".". A link to a folder (symbolic
// link, junction) is neither walked nor listed, so links can't lead the walk out of the tree or
// round in a circle; a link to a file is listed as a file. Returns 0, or the system error code
// that stopped the walk. A directory that can't be opened adds nothing and returns 0.
int listFiles(const std::string& directory, std::vector<std::string>& files);

// All files below `directory`; empty when the walk stopped on an error.
std::vector<std::string> listAllFiles(const std::string& directory);
// How many files listAllFiles would give, without making their paths: the start of a run counts
// an installation of tens of thousands of files.
std::size_t countAllFiles(const std::string& directory);

// The path with the other system's separator ("/" on Windows, "\\" elsewhere) turned into this
// system's: listed paths may use either.
std::string withNativeSeparators(std::string path);

// Replaces every occurrence of `pattern` in `text` (in place) and returns a copy. Each search
// starts again at the beginning, so `replacement` must not contain `pattern`.
std::string replaceAll(std::string& text, const std::string& pattern, const std::string& replacement);

}  // namespace files
