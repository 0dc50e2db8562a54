// The update run: the version check, the file-list synchronisation, the download list and the
// download thread, and the decision between installer, files and "up to date". The engine knows
// nothing of windows: it tells a RunObserver what happened, and whoever shows the run decides how.
//
// Results in this folder are values and nothing throws. A step whose caller only needs to know
// whether it worked returns a [[nodiscard]] bool, the why going to one diagnostic line (downloads,
// fetches, building from an installed copy); a step whose caller acts on more than two outcomes
// returns an enum class (FileListSync, RangeAnswer); a check that must say why it refuses returns
// the reason as text, empty when it accepts (releaseRefusal, refusalOf). A failure the player must
// see is never only logged: it reaches the observer as runFailed.
//
// UpdateRun's members live with their step: update_run.cpp (the driver, start, reports),
// version_check.cpp (checkVersion, readFileServers, holdInstallation), release_check.cpp (signed
// releases), file_list_sync.cpp (syncFileList and the name mapping), delta_planning.cpp
// (planChangedFiles), download_thread.cpp (downloadThread, fetching and progress). What a step
// needs from an earlier one it takes as an argument; m_fileBaseUrl is read once, where a step
// starts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "manifest/manifest.h"
#include "manifest/verified_files.h"
#include "update/delta_update.h"
#include "update/download.h"
#include "update/installation_lock.h"
#include "update/release_statement.h"
#include "update/run_log.h"
#include "update/servers.h"

namespace update {

// One file to fetch.
struct DownloadItem {
  enum Status : std::uint8_t { pending = 0, done = 1, started = 2 };

  std::string name;  // path relative to the installation directory, or "marlInstall.exe"
  std::uint8_t status = pending;
  // The listed length and digest the fetched file must have; the installer has none.
  std::optional<ExpectedFile> listed;
  // Built from the installed copy and ranges of the new file when the release's chunk index
  // allows it; fetched whole when building fails, or without a plan.
  std::shared_ptr<const DeltaPlan> plan = nullptr;
};

// What a run reports, from its worker threads. Each report is complete when the call returns.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The two texts of the window's bar; `progress` may be empty. Sent only when they change.
  virtual void showTexts(const std::string& tip, const std::string& progress) = 0;
  // The run can't go on: the player is told `text` under `title`. The run does nothing more.
  virtual void runFailed(const std::string& text, const std::string& title) = 0;
  // The installer alone was fetched: it takes over from here.
  virtual void installerReady() = 0;
  // The installation is up to date (nothing was missing, or everything missing has arrived).
  virtual void updateFinished() = 0;
};

// The bar's share while files arrive: the bytes `received` (and built) of all `total` items against
// the bytes `expected` of them all, 0 before anything is known. Of several items, 99 at most until
// every one has arrived (`done`): the finishing count-up takes it to 100. -1 without items.
int downloadPercent(std::int32_t total, std::int32_t done, std::uint64_t received, std::uint64_t expected);
// Its text on the bar, "（N%）"; empty without items.
std::string downloadPercentText(std::int32_t total, std::int32_t done, std::uint64_t received, std::uint64_t expected);

// Whether an update takes the whole installer instead of its changed files. Without chunk indices
// (or without a signed installer length, `installerLength` < 1): above 50 MiB of listed bytes,
// since nothing better tells what would travel. With both: only when more than half the
// installer's length would travel file by file.
bool installerIsCheaper(std::int64_t travelling, bool indexed, std::int64_t installerLength);

// Name mapping of a download item: where it is installed, and its name in the address it is
// fetched from ("/" between names, every other byte outside letters, digits and "-._~"
// percent-encoded).
std::string localPathOf(const DownloadItem& item);
// The same below `root`, the installation directory (ending with a separator), for callers that
// map many names: finding the directory asks the system each time.
std::string localPathOf(const std::string& root, const std::string& name);
std::string remoteNameOf(const DownloadItem& item);
std::string remoteBaseOf(const std::string& fileBaseUrl);
void ensureParentDirs(const std::string& name);

class UpdateRun : public std::enable_shared_from_this<UpdateRun> {
 public:
  // Runs a worker; false when the system has no thread to give. The default starts a thread that
  // nobody joins (the process ends from whichever thread reaches a hand-off). Tests give one that
  // they can join.
  using StartThread = std::function<bool(std::function<void()>)>;
  static StartThread detachedThreads();

  // How the file-list synchronisation ended.
  enum class FileListSync {
    upToDate,  // nothing to fetch
    toFetch,   // the download list holds what to fetch (the files, or the installer)
  };

  // The observer is held for the life of the run: reports may come while its view is closing.
  UpdateRun(std::shared_ptr<RunObserver> observer, ServerSettings servers, StartThread startThread = detachedThreads());
  UpdateRun(const UpdateRun&) = delete;
  UpdateRun& operator=(const UpdateRun&) = delete;

  // Starts the update driver on a worker of its own. The run must be owned by a shared_ptr.
  void start();

  // The driver: fresh install or update, then the download thread or "up to date".
  void updateDriverThread();

  // Takes the installation (its lock) and completes a switch of the release that a kill
  // interrupted (update/release_switch.h); false when files could be moved neither on nor back.
  [[nodiscard]] bool settleInstallation(const std::string& installDirectory);

  // The version check: the installed version's file servers, and the first valid file list from
  // them, parsed once (its copy in tesselFiles.dat, its server in m_fileBaseUrl). Nothing when no
  // server delivered a valid list (a fresh install then never fetches an installer; the copy of
  // the last list tried is kept, for whoever looks into why).
  [[nodiscard]] std::optional<manifest::ModuleManifest> checkVersion();
  void readFileServers();

  // Compares the version check's `list` with the installation, fills the download list
  // (downloadTotal() items) and deletes the list's copy. The list compared is the one checked:
  // its copy on disk is not read again.
  [[nodiscard]] FileListSync syncFileList(manifest::ModuleManifest& list);

  // What the changed files will cost: the bytes that will travel, and whether the release's chunk
  // indices were there to weigh them (a catalogue fetched and read, as signed when signed).
  struct PlannedTravel {
    std::int64_t bytes = 0;
    bool indexed = false;
  };
  // With chunk indices published on `server`: plans the changed files that can be built from
  // their installed copies, and returns the bytes that will travel (listed lengths for the rest).
  // Without, or when nothing can be planned, the bytes are `listedBytes`.
  PlannedTravel planChangedFiles(const std::string& server, const manifest::diff_map& diff, std::int64_t listedBytes);

  // Fetches the download list with a few transfers at a time (parallelDownloads), then reports
  // how the run ends once every item has ended.
  void downloadThread();
  // How many transfers run at once: BRANNOCK_PARALLEL_DOWNLOADS when it is a number from 1 to
  // 16, else the built-in default.
  static int parallelDownloads();
  // The progress display of the download thread: `received` of `total` bytes (0: unknown) of the
  // item at `index` of the download list; reports the bar's texts when they change, never a
  // smaller share than before. Safe from every transfer at once.
  void downloadProgress(std::size_t index, std::uint64_t received, std::uint64_t total);
  // Reports the share of all items; called with m_progressMutex held.
  void reportDownloadShare();
  std::size_t indexOf(const DownloadItem& item) const { return static_cast<std::size_t>(&item - m_downloads.data()); }

  // The state of the run, for whoever watches it (tests); written by one worker at a time.
  const std::string& fileBaseUrl() const { return m_fileBaseUrl; }
  const std::vector<std::string>& fileServers() const { return m_fileServers; }
  const std::vector<DownloadItem>& downloads() const { return m_downloads; }
  std::int32_t downloadTotal() const { return m_downloadTotal; }
  std::int32_t downloadDone() const { return m_downloadDone; }
  bool allDownloaded() const { return m_allDownloaded; }
  const ServerSettings& servers() const { return m_servers; }

 private:
  // `chosen` is the server whose list was taken; the list's other servers are tried after it.
  [[nodiscard]] bool fetch(const std::string& chosen, const DownloadItem& item, TransferSession& session);
  // Up to `attempts` tries of `item` on `server`; with `anotherServerLeft`, a transfer below the
  // floor rate gives up this server at once.
  [[nodiscard]] bool fetchFrom(const std::string& server, const DownloadItem& item, TransferSession& session,
                               std::size_t attempts, bool anotherServerLeft);
  [[nodiscard]] bool buildFromInstalledCopy(const std::string& server, const DownloadItem& item,
                                            TransferSession& session);
  void fetchItems(const std::string& chosen, TransferSession& session, std::size_t& next);
  // Where an item is written: the installer in place, a listed file under its staged name until
  // the whole release has arrived (update/release_switch.h).
  bool stagesFiles() const;
  std::string stagedPathOfItem(const DownloadItem& item) const;
  [[nodiscard]] bool stageEmptyFile(const DownloadItem& item);
  [[nodiscard]] bool keptStagedCopyHolds(const DownloadItem& item) const;
  [[nodiscard]] bool enoughSpace() const;
  void removeStagedCopies() const;
  TransferSession& transferSession(std::size_t worker);
  // The run's ends, each told to the log and then to the observer.
  void fail(const char* text, const char* title);
  void finished();
  void installerReady();
  // Takes the installation (version_check.cpp) before the run's first write: from then on no
  // other launcher works on it. False when another program held it for the whole wait.
  [[nodiscard]] bool holdInstallation();
  // Signed releases (update/release_check.cpp): whether this build checks them; why `server`'s
  // release is refused (empty: its statement holds and the list in `listPath` matches it; in
  // `transfer`, how its last transfer went); the serial kept once the list is taken; the
  // installer's expected length; and whether the fetched installer is the signed one.
  static bool releasesVerified();
  std::string releaseRefusal(const std::string& server, const std::string& listName, const std::string& listPath,
                             TransferOutcome& transfer);
  void keepReleaseSerial();
  std::optional<ExpectedFile> releasedInstaller() const;
  [[nodiscard]] bool installerMatchesRelease();
  void report(const std::string& tip, const std::string& progress);
  // Waits `pause` before another try with "正在重试连接..." on show beside the progress shown;
  // then shows `tip` again, unless another report came meanwhile.
  void pauseBeforeRetry(std::chrono::milliseconds pause, const std::string& tip);

  const std::shared_ptr<RunObserver> m_observer;
  const ServerSettings m_servers;
  const StartThread m_startThread;

  std::string m_fileBaseUrl;
  std::int32_t m_downloadTotal = 0;
  std::int32_t m_downloadDone = 0;
  bool m_allDownloaded = true;
  std::vector<std::string> m_fileServers;
  std::vector<DownloadItem> m_downloads;
  // Local paths of every file the list names (set by the synchronisation): the only files whose
  // partial downloads this run may clear away, and never removed as partials themselves.
  std::vector<std::string> m_listedPaths;
  // What the observer was last told; progress reports repeat the same texts many times a second.
  std::string m_reported;
  // Guards the item statuses, m_downloadDone, the bytes below and the reports while transfers run
  // side by side: a share and its report go out together, so the bar never steps back.
  std::mutex m_progressMutex;
  // Per item of the download list: the bytes that arrived (or were built) and the bytes it is to
  // take (its listed length, the ranges of a planned file, or what its server announced).
  std::vector<std::uint64_t> m_itemReceived;
  std::vector<std::uint64_t> m_itemExpected;
  int m_shownPercent = -1;
  // Connections kept across the run: one session per transfer worker (the first also serves the
  // version check), and the name lookups and TLS sessions they all share.
  TransferShare m_transferShare;
  std::vector<std::unique_ptr<TransferSession>> m_transferSessions;
  // The signed statement of the release taken by the version check; none without release keys.
  std::optional<ReleaseStatement> m_release;
  // The changed files planChangedFiles found buildable, by listed path.
  std::unordered_map<std::string, std::shared_ptr<const DeltaPlan>> m_plans;
  // A transfer failed on this side (a full disk, a file that can't be made or moved): the run ends
  // with the disk box, not the network's.
  std::atomic<bool> m_localFault{false};
  // A listed path is taken by what the launcher never removes: fetched all the same, not switched.
  bool m_blockedTarget = false;
  // Taken before the run's first write; let go with the run.
  InstallationLock m_installationLock;
  // What the comparison verified, and every file the run wrote since; saved after each.
  manifest::VerifiedFiles m_verifiedFiles;
  // For support: what the run asked of which server, what came back, how it ended.
  RunLog m_log;
};

}  // namespace update
