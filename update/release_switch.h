// A release is put in place whole. Every file of a run arrives first under a hidden staged name
// beside the file it replaces, verified; only when every one has arrived are they moved into
// place together, VERSION last, from a small journal written (new, flushed, then renamed) before
// the first move. A run that ends before the switch leaves the installation as it was; a kill in
// the middle of the switch leaves the journal, and the next start completes it before it reads
// VERSION. So the installation is always one release, the old or the new, file for file.
//
// Each installed copy a switch replaces first goes aside to a hidden "retired" name, and is
// deleted once every file is in place. That keeps a switch that the system refuses half-way (a
// file open elsewhere on Windows) reversible, and lets a running program (the launcher itself,
// or a library it loaded) be replaced: Windows renames it but won't delete it while it runs, so
// its retired copy is listed and deleted at the next start.
//
// docs/reliability.md gives the order and the journal's format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace update {

// The journal and the list of retired copies still to delete, in the installation directory.
inline constexpr const char* kSwitchJournalName = ".brannock-switch";
inline constexpr const char* kRetiredListName = ".brannock-retired";

// Where a file of the release waits for the switch: ".<name>.staged" in the same folder (a dot
// name: never counted as an installed file).
std::string stagedPathOf(const std::string& localPath);
// Where the installed copy goes aside during the switch: ".<name>.retired" in the same folder.
std::string retiredPathOf(const std::string& localPath);

// Removes the staged copies of `listed` (the local paths of the listed files) that are not one of
// `wanted` (staged paths): an earlier run's copies that this run does not switch. Only names this
// run could have made are looked at, never a listed path, and no folder is walked (a link in the
// installation may lead anywhere). Returns how many went.
std::size_t sweepStaleStagedCopies(const std::vector<std::string>& listed, const std::vector<std::string>& wanted);

// One file of a switch: its path relative to the installation, as listed, and what its staged
// copy is.
struct SwitchEntry {
  std::string name;
  std::int64_t len = 0;
  std::string md5;  // empty: only the length was checked
};

// The journal's text, and the entries of one; none when the text is not a whole journal or names
// a path that would leave the installation (a planted journal moves nothing).
std::string formatSwitchJournal(const std::vector<SwitchEntry>& entries);
std::optional<std::vector<SwitchEntry>> parseSwitchJournal(const std::string& text);

// What stands at a listed path where the switch would put a file: false (with one diagnostic
// line) for what the launcher never removes, a directory with entries, a device, a socket.
bool canTakePlaceOf(const std::string& localPath, const std::string& name);

enum class SwitchResult {
  done,     // every file in place, VERSION last; the journal is gone
  refused,  // a move failed: every installed file is as before, the staged ones are kept
};

// Moves the staged copies of `entries` (below `root`, which ends with a separator) into place.
// Their staged copies were verified when they arrived and are not read again.
SwitchResult switchRelease(const std::string& root, std::vector<SwitchEntry> entries);

// At start, before VERSION is read: completes a switch whose journal is found (its staged copies
// are verified first), or puts every file back when it can't be completed; then deletes the
// retired copies a switch could not delete. False when files could be neither moved on nor back:
// the journal stays for the next start.
bool settleInterruptedSwitch(const std::string& root);

}  // namespace update
