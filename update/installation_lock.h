// One launcher at a time works on an installation.
//
// The start-up check parts launchers by the status one of them writes into the family's channel,
// so launchers started in the same instant all pass it and update the same installation at once:
// they delete and fetch the same server list and file list under each other and write the same
// partial downloads. The lock closes that gap. A run takes it before its first write to the
// installation and keeps it until the process ends, however it ends; a second launcher waits for
// it, and by the time it gets it, the first one's work is on disk (or the channel has told it to
// step aside).
#pragma once

#include <string>

// The machine-wide name of the lock of `installDirectory` (case does not matter, as on Windows),
// with the channel namespace `suffix` appended as the family's channel names have it.
std::string installationLockName(const std::string& installDirectory, const std::string& suffix);

// Takes the lock of `installDirectory` (in this process's channel namespace) for the rest of this
// process's life, waiting while another process holds it; at once when this process holds it
// already. False when the system refuses the named lock: the run goes on without it, as it
// always did.
bool holdInstallationLock(const std::string& installDirectory);
