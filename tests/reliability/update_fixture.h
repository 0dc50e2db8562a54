// An installed release and a published update of it, and the checks every reliability case ends
// with: the installation is hashed before the run, the published list gives the digests of the
// update, and afterwards every installed file must carry one of the two.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/launcher_fixture.h"

namespace reliability {

using testing_support::Files;

// The download failure box, the file-list failure box and the version check's box, as the
// unattended mode prints them.
extern const char* const kDownloadBox;
extern const char* const kFileListBox;
// The box of a disk that is full or refuses.
extern const char* const kDiskBox;
extern const char* const kVersionCheckBox;

// A release: `count` data files of `size` bytes whose bytes depend on `flavour`, two files with
// non-ASCII or blank names, the version and the client. With `realClient` false the client is a
// few bytes that can't run (for runs that never get as far as starting it, and small disks).
Files release(const std::string& flavour, int count = 30, std::size_t size = 64, bool realClient = true);

// `files` with new bytes for `paths`.
Files changed(Files files, const std::vector<std::string>& paths);

class UpdateFixture : public testing_support::LauncherFixture {
 protected:
  UpdateFixture();

  // Installs `old` over whatever is there, publishes `fresh` (no installer: the updates stay
  // below the installer threshold), names its server and takes the digests of both.
  void prepare(const Files& old, const Files& fresh);

  // Every installed file (of `now`, a snapshot of installed()) is as it was before the run or as
  // the list gives it, and no file came or went. The failing file, when given, must be as before.
  void expectOldOrNew(const Files& now, const std::string& failing = {}) const;
  void expectOldOrNew(const std::string& failing = {}) const { expectOldOrNew(installed(), failing); }
  void expectUnchanged() const;
  // Every listed file is as listed; files the list doesn't name are as before.
  void expectUpdated() const;
  bool isUpdated(const Files& now) const;
  // No partial download is left below the installation.
  void expectNoPartials() const;
  // Nothing of a switch is left below the installation: no staged or retired copy, no journal.
  void expectNoSwitchLeftovers() const;
  // A switch of the release was interrupted: its journal is there.
  bool switchUnderWay() const;
  // Removes the staged copies an earlier failed run kept for the next one.
  void forgetStagedCopies() const;
  // Requests for game files in the server's log (the lists are none).
  int gameFileRequests() const;
  // The chunk index of the published r/<path> and a catalogue naming it alone, as the publisher
  // makes them.
  void publishChunkIndex(const std::string& path);

  Files before;  // digests, as installed before the run
  Files listed;  // digests, as the published list gives them

 private:
  Files updatedDigests() const;
};

// The box lines of a run.
std::vector<std::string> boxesOf(const platform::ProcessResult& run);

}  // namespace reliability
