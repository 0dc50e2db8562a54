// A small tmpfs mounted over a directory for one test, so that a test can fill a disk or make it
// read-only without touching the machine's own file systems. Linux, as root; elsewhere (and in a
// container without the right to mount) it is unavailable and says why.
#pragma once

#include <string>

namespace reliability {

// True when this process runs as the super-user, who passes every permission check.
bool runsAsRoot();

class ScratchMount {
 public:
  // Mounts a tmpfs of `size` (as mount(8) reads it, e.g. "8m") over `directory`.
  ScratchMount(const std::string& directory, const std::string& size);
  // Unmounts; whatever was below the directory before shows again.
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  // Why there is no mount; empty once mounted.
  const std::string& unavailable() const { return m_unavailable; }
  // From now on nobody, root included, can write below the directory.
  bool makeReadOnly();

 private:
  std::string m_directory;
  std::string m_unavailable;
};

// Fills the file system that holds `directory` to its last byte with a file there.
bool fillUp(const std::string& directory);

}  // namespace reliability
