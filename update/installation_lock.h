// One launcher at a time works on an installation.
//
// The start-up check parts launchers by the status one of them writes into the family's channel,
// so launchers started in the same instant all pass it and update the same installation at once:
// they delete and fetch the same server list and file list under each other and write the same
// partial downloads. The lock closes that gap. A run takes it before its first write to the
// installation and keeps it until the run's window is gone or the process ends, however it ends;
// a second launcher waits for it, and by the time it gets it, the first one's work is on disk (or
// the channel has told it to step aside).
#pragma once

#include <chrono>
#include <string>

namespace update {

// The machine-wide name of the lock of `installDirectory` (case does not matter, as on Windows),
// with the channel namespace `suffix` appended as the family's channel names have it.
std::string installationLockName(const std::string& installDirectory, const std::string& suffix);

// The lock of one installation, held from hold() until the object is gone. Holders in the same
// process share it: a second holder of the same installation gets it at once, and it is let go
// when the last one is gone.
class InstallationLock {
 public:
  InstallationLock() = default;
  ~InstallationLock();
  InstallationLock(const InstallationLock&) = delete;
  InstallationLock& operator=(const InstallationLock&) = delete;

  enum class Outcome {
    held,
    // The system refuses the named lock: the run goes on unguarded rather than not at all.
    refused,
    // Another process held it for all of `wait`. On Windows the lock lies in the machine-wide
    // name space, where any local user may take it and never let go: a bounded wait is what
    // keeps a launcher from hanging on it.
    busy,
  };

  // Takes the lock of `installDirectory` in this process's channel namespace, waiting at most
  // `wait` while another process holds it; at once when this object holds it already.
  Outcome hold(const std::string& installDirectory, std::chrono::milliseconds wait = waitLimit());

  // How long a launcher waits for another one working on the same installation:
  // BRANNOCK_INSTALLATION_WAIT_SECONDS when it is a number from 1 to 3600, else two minutes. A
  // second launcher is normally told by the family's channel to step aside within seconds; the
  // wait only ends one that no channel parts.
  static std::chrono::milliseconds waitLimit();

 private:
  void letGo();

  std::string m_name;  // empty: nothing held
};

}  // namespace update
