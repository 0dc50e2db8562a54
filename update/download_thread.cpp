// The download thread: fetches the download list a few files at a time and tells the observer how
// the run ends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "files/digest.h"
#include "files/fileutil.h"
#include "files/md5.h"
#include "platform/debug.h"
#include "platform/env.h"
#include "platform/program.h"
#include "platform/fs.h"
#include "update/backoff.h"
#include "update/release_switch.h"
#include "update/run_log.h"
#include "update/servers.h"
#include "update/update_run.h"

namespace update {

namespace {

// Three attempts in all on the chosen server; a server that failed for now (down, busy, cut off)
// gets a pause to come back before the next (update/backoff.h). Every other server of the list
// then gets one attempt, in the list's order.
constexpr std::size_t kAttemptsOnTheChosenServer = 3;
constexpr std::size_t kAttemptsOnAnotherServer = 1;

// While another listed server remains to be tried, a transfer that brings less than 16 KiB a
// second over 20 s moves on to it, keeping what arrived. A server trickling just above the stall
// limit held a file for its whole deadline (30 s plus its length at 8 KiB/s: days for an
// installer) although a fast mirror was listed. 16 KiB/s is far below any broadband line even
// split eight ways, and 20 s outlasts a passing hiccup; the last server tried has no floor, so a
// player whose own line is that slow still gets every file from it.
constexpr std::int64_t kFloorBytesPerSecond = 16 * 1024;
constexpr std::chrono::seconds kFloorWindow{20};

// Transfers at once. Over a link with a round trip of tens of milliseconds a small file costs
// mostly waiting, and the time falls in proportion to the transfers at once; eight match
// `curl -Z`'s usual limit and the time it takes (docs/performance.md, many small files), while asking of a
// server little more than a browser does.
constexpr int kDefaultParallelDownloads = 8;
constexpr int kMostParallelDownloads = 16;

// Files from this size on (and the installer) keep an interrupted body and continue it later.
constexpr std::int64_t kResumableSize = std::int64_t{4} << 20;

std::string percentText(long long percent) {
  char text[32];
  std::snprintf(text, sizeof text, "（%lld%%）", percent);
  return text;
}

const char* const kDownloadTip = "正在下载资源";
const char* const kNetworkFault = "下载遇到问题，请检查网络后重试！";
const char* const kDiskFault = "磁盘空间不足，请清理磁盘后重试！";

// The digests of no bytes at all: the only ones a listed empty file can have.
constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Room left over beyond what the staged files need: the journal, the lists the run writes, and
// the blocks a file system spends on its own bookkeeping.
constexpr std::int64_t kSpaceMargin = std::int64_t{1} << 20;
constexpr std::int64_t kBlock = 4096;

std::int64_t sizeOnDisk(const std::string& path) {
  if (platform::occupantOf(path) != platform::Occupant::file) return 0;
  platform::InputFile file(path);
  return file.isOpen() ? std::max<std::int64_t>(0, file.size()) : 0;
}

void removeQuietly(const std::string& path) {
  platform::setNormalAttributes(path);
  platform::removeFile(path);
}

}  // namespace

int downloadPercent(std::int32_t total, std::int32_t done, std::uint64_t received, std::uint64_t expected) {
  if (total <= 0) return -1;
  if (done >= total) return 100;
  // Nothing known yet is nothing done: never a full bar before the first byte.
  if (expected == 0) return total > 1 ? done * 100 / total : 0;
  const std::uint64_t share = std::min<std::uint64_t>(received, expected) * 100 / expected;
  // The last item's last byte may have arrived before it is checked and counted.
  const std::uint64_t most = total > 1 ? 99 : 100;
  return static_cast<int>(std::min(share, most));
}

std::string downloadPercentText(std::int32_t total, std::int32_t done, std::uint64_t received, std::uint64_t expected) {
  const int percent = downloadPercent(total, done, received, expected);
  return percent < 0 ? std::string() : percentText(percent);
}

int UpdateRun::parallelDownloads() {
  const std::string setting = platform::environmentVariable("BRANNOCK_PARALLEL_DOWNLOADS");
  if (setting.empty() || setting.size() > 2 || setting.find_first_not_of("0123456789") != std::string::npos) {
    return kDefaultParallelDownloads;
  }
  const int count = std::atoi(setting.c_str());
  return count >= 1 && count <= kMostParallelDownloads ? count : kDefaultParallelDownloads;
}

void UpdateRun::downloadProgress(std::size_t index, std::uint64_t received, std::uint64_t total) {
  // The share and its report under one lock: a report computed before another file finished can't
  // overtake the newer one.
  std::lock_guard<std::mutex> lock(m_progressMutex);
  if (index < m_itemReceived.size()) {
    m_itemReceived[index] = received;
    // What the transfer itself announces (a server's length, a plan's ranges) is what will travel.
    if (total > 0) m_itemExpected[index] = total;
  }
  reportDownloadShare();
}

void UpdateRun::reportDownloadShare() {
  std::uint64_t received = 0;
  std::uint64_t expected = 0;
  for (std::size_t i = 0; i < m_itemReceived.size(); ++i) {
    received += std::min(m_itemReceived[i], m_itemExpected[i]);
    expected += m_itemExpected[i];
  }
  const int percent = downloadPercent(m_downloadTotal, m_downloadDone, received, expected);
  // A retried transfer starts its bytes again, and a plan's ranges replace a listed length: the
  // bar holds its place meanwhile.
  if (percent < 0 || percent < m_shownPercent) return;
  m_shownPercent = percent;
  report(kDownloadTip, percentText(percent));
}

TransferSession& UpdateRun::transferSession(std::size_t worker) {
  while (m_transferSessions.size() <= worker)
    m_transferSessions.push_back(std::make_unique<TransferSession>(&m_transferShare));
  return *m_transferSessions[worker];
}

bool UpdateRun::stagesFiles() const { return !(m_downloads.size() == 1 && m_downloads.front().name == kInstallerName); }

std::string UpdateRun::stagedPathOfItem(const DownloadItem& item) const {
  return stagesFiles() ? stagedPathOf(localPathOf(item)) : localPathOf(item);
}

bool UpdateRun::stageEmptyFile(const DownloadItem& item) {
  // No request: an empty file is made here. Its listed digests must be those of no bytes, else the
  // list describes a file nobody can make, as a wrong digest of any other file does.
  const ExpectedFile& listed = *item.listed;
  if ((!listed.md5.empty() && !files::sameDigest(listed.md5, kEmptyMd5)) ||
      (!listed.sha256.empty() && !files::sameDigest(listed.sha256, kEmptySha256))) {
    debugLine("%s: listed with length 0 and the digest of something else\n", item.name.c_str());
    return false;
  }
  const std::string staged = stagedPathOfItem(item);
  removeQuietly(staged);
  platform::OutputFile file(staged, platform::OutputFile::Create::newOnly);
  if (file.isOpen() && file.close()) return true;
  m_localFault = true;
  return false;
}

bool UpdateRun::keptStagedCopyHolds(const DownloadItem& item) const {
  // A copy an earlier run staged (and could not switch) is used again once it checks out; a
  // signed file is fetched again, to be checked at the digest its statement gives.
  const ExpectedFile& listed = *item.listed;
  const std::string staged = stagedPathOfItem(item);
  if (!listed.sha256.empty() || listed.md5.empty() || sizeOnDisk(staged) != listed.len || listed.len == 0) return false;
  return files::sameDigest(files::getFileMd5(staged), listed.md5);
}

bool UpdateRun::enoughSpace() const {
  // What is kept (a partial body, a staged copy) makes room as it is continued or replaced.
  std::int64_t need = kSpaceMargin;
  for (const DownloadItem& item : m_downloads) {
    if (item.status != DownloadItem::pending || !item.listed) continue;
    const std::string staged = stagedPathOfItem(item);
    const std::int64_t kept = sizeOnDisk(staged) + sizeOnDisk(partialPathOf(staged));
    const std::int64_t more = std::max<std::int64_t>(0, item.listed->len - kept);
    need += (more + kBlock - 1) / kBlock * kBlock;
  }
  const std::int64_t free = platform::freeSpace(files::installDirectory());
  if (free < 0 || free >= need) return true;
  debugLine("the update needs %lld bytes and the disk has %lld free\n", static_cast<long long>(need),
            static_cast<long long>(free));
  return false;
}

void UpdateRun::removeStagedCopies() const {
  for (const DownloadItem& item : m_downloads) {
    const std::string staged = stagedPathOfItem(item);
    removeQuietly(staged);
    removeQuietly(partialPathOf(staged));
    removeQuietly(resumeInfoPathOf(staged));
  }
}

bool UpdateRun::fetchFrom(const std::string& server, const DownloadItem& item, TransferSession& session,
                          std::size_t attempts, bool anotherServerLeft) {
  DownloadRequest request;
  request.base = remoteBaseOf(server);
  request.name = remoteNameOf(item);
  request.localPath = stagedPathOfItem(item);
  request.expected = item.listed;
  request.session = &session;
  request.resumable = item.name == kInstallerName || (item.listed && item.listed->len >= kResumableSize);
  const std::size_t index = indexOf(item);
  request.progress = [this, index](const char*, std::uint64_t received, std::uint64_t total, std::int32_t) {
    downloadProgress(index, received, total);
    return 0;
  };
  bool localFault = false;
  request.localFault = &localFault;
  TransferOutcome transfer;
  request.outcome = &transfer;
  if (anotherServerLeft) {
    request.floorBytesPerSecond = kFloorBytesPerSecond;
    request.floorWindow = kFloorWindow;
  }
  Backoff pauses(kFileFirstPause, kFilePauseCap, kFilePauseBudget);
  for (std::size_t attempt = 0;; ++attempt) {
    if (downloadFile(request)) return true;
    debugLine("%s from %s: %s\n", item.name.c_str(), loggableAddress(server).c_str(), transfer.describe().c_str());
    m_log.transfer(item.name, transfer);
    // A disk that refuses refuses again: no more attempts, and the player hears of the disk.
    if (localFault) {
      m_localFault = true;
      return false;
    }
    if (attempt + 1 >= attempts) return false;
    // Too slow: the next server, not another try of this one.
    if (transfer.tooSlow) return false;
    // A final answer (a 404, bytes that are not the file) gets its attempts at once.
    if (transfer.passing()) pauseBeforeRetry(pauses.nextPause(transfer.retryAfterSeconds), kDownloadTip);
  }
}

bool UpdateRun::buildFromInstalledCopy(const std::string& server, const DownloadItem& item, TransferSession& session) {
  const std::string address =
      downloadAddress(remoteBaseOf(server), remoteNameOf(item), static_cast<std::int64_t>(std::time(nullptr)));
  // The bytes that travel: the plan's ranges.
  const std::size_t index = indexOf(item);
  const auto progress = [this, index](std::uint64_t received, std::uint64_t total) {
    downloadProgress(index, received, total);
  };
  if (buildFromPlan(*item.plan, address, stagedPathOfItem(item), *item.listed, &session, progress)) return true;
  debugLine("%s: building from the installed copy failed, fetching it whole\n", item.name.c_str());
  m_log.line(item.name + ": building from the installed copy failed, fetching it whole");
  return false;
}

bool UpdateRun::fetch(const std::string& chosen, const DownloadItem& item, TransferSession& session) {
  ensureParentDirs(item.name);
  if (stagesFiles() && item.listed) {
    if (item.listed->len == 0) return stageEmptyFile(item);
    if (keptStagedCopyHolds(item)) return true;
  }
  if (item.plan && item.listed && buildFromInstalledCopy(chosen, item, session)) return true;
  // The chosen server keeps failing this file (or is too slow for it): the other servers of the
  // list publish it too.
  std::vector<std::string> others;
  for (const std::string& server : m_fileServers) {
    const std::string base = server.substr(0, 259);
    if (base != chosen) others.push_back(base);
  }
  if (fetchFrom(chosen, item, session, kAttemptsOnTheChosenServer, !others.empty())) return true;
  if (m_localFault) return false;
  for (std::size_t i = 0; i < others.size(); ++i) {
    if (fetchFrom(others[i], item, session, kAttemptsOnAnotherServer, i + 1 < others.size())) return true;
    if (m_localFault) return false;
  }
  return false;
}

// One worker: takes the next pending item until none is left. A failed item is left started and
// the worker goes on with the others.
void UpdateRun::fetchItems(const std::string& chosen, TransferSession& session, std::size_t& next) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(m_progressMutex);
      while (next < m_downloads.size() && m_downloads[next].status != DownloadItem::pending) ++next;
      if (next == m_downloads.size()) return;
      index = next++;
      m_downloads[index].status = DownloadItem::started;
    }
    const bool arrived = fetch(chosen, m_downloads[index], session);
    std::lock_guard<std::mutex> lock(m_progressMutex);
    if (!arrived) continue;
    ++m_downloadDone;
    m_downloads[index].status = DownloadItem::done;
    m_itemReceived[index] = m_itemExpected[index];
    // With several files the bar moves on as each one arrives, never to 100 during the run: the
    // finishing count-up does that.
    if (m_downloadTotal > 1 && m_downloadDone < m_downloadTotal) reportDownloadShare();
  }
}

void UpdateRun::downloadThread() {
  // The server whose list the version check took.
  const std::string chosen = m_fileBaseUrl;
  std::size_t pending = 0;
  for (const DownloadItem& item : m_downloads) pending += item.status == DownloadItem::pending ? 1 : 0;
  // Parts kept by earlier runs that this one won't continue (an older list's, a file's no longer
  // fetched) would only take up disk space: they go before anything new arrives.
  std::vector<WantedFile> wanted;
  // The partial names this run could have made: those of every listed file, under its staged name
  // and its own (which the installer and earlier launchers use), and the installer's.
  std::vector<std::string> fetchable;
  for (const std::string& listed : m_listedPaths) {
    fetchable.push_back(listed);
    fetchable.push_back(stagedPathOf(listed));
  }
  for (const DownloadItem& item : m_downloads) {
    if (item.status == DownloadItem::pending)
      wanted.push_back(WantedFile{stagedPathOfItem(item), item.listed ? &*item.listed : nullptr});
    fetchable.push_back(stagedPathOfItem(item));
  }
  fetchable.push_back(localPathOf(DownloadItem{kInstallerName, DownloadItem::pending, std::nullopt}));
  sweepStalePartials(fetchable, wanted);
  if (stagesFiles()) {
    std::vector<std::string> staged;
    for (const WantedFile& file : wanted) staged.push_back(file.localPath);
    sweepStaleStagedCopies(m_listedPaths, staged);
    // Nothing is fetched for a release the disk can't hold: the player frees space first.
    if (!enoughSpace()) return fail(kDiskFault, "提示");
    // What the launcher never removes may stand where a file goes: the rest still arrives (a
    // later run uses it), but no file is switched, so the release stays whole.
    for (const DownloadItem& item : m_downloads) {
      if (item.status == DownloadItem::pending && !canTakePlaceOf(localPathOf(item), item.name)) m_blockedTarget = true;
    }
  }
  // The bytes the run will fetch: listed lengths, a planned file's ranges; an item of unknown
  // length (a fresh install's installer) counts once its server announces it.
  m_itemReceived.assign(m_downloads.size(), 0);
  m_itemExpected.clear();
  for (const DownloadItem& item : m_downloads) {
    const std::int64_t listed = item.plan ? item.plan->bytesToFetch() : item.listed ? item.listed->len : 0;
    m_itemExpected.push_back(item.status == DownloadItem::pending ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, listed)) : 0);
  }
  const std::size_t workers =
      std::max<std::size_t>(1, std::min<std::size_t>(pending, static_cast<std::size_t>(parallelDownloads())));
  for (std::size_t i = 0; i < workers; ++i) transferSession(i);

  // This thread is the first worker; the others are joined before the end is decided. A system
  // without threads to give gets fewer workers, down to this one.
  std::size_t next = 0;
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      helpers.emplace_back([this, i, &next, &chosen] {
        platform::ThreadSignalStack signalStack;
        fetchItems(chosen, *m_transferSessions[i], next);
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  fetchItems(chosen, *m_transferSessions[0], next);
  for (std::thread& helper : helpers) helper.join();

  for (const DownloadItem& item : m_downloads) {
    if (item.status != DownloadItem::done) m_allDownloaded = false;
  }
  if (m_downloadDone != m_downloadTotal && !m_allDownloaded) {
    if (!m_localFault) return fail(kNetworkFault, "系统错误");
    // What did arrive would only keep the disk full.
    if (stagesFiles()) removeStagedCopies();
    return fail(kDiskFault, "提示");
  }
  if (!stagesFiles()) {
    // The installer runs with the launcher's rights: only the one the operator signed.
    if (!installerMatchesRelease()) return fail(kNetworkFault, "系统错误");
    return installerReady();
  }
  if (m_blockedTarget) return fail(kDiskFault, "提示");
  std::vector<SwitchEntry> entries;
  for (const DownloadItem& item : m_downloads) {
    entries.push_back(
        SwitchEntry{item.name, item.listed ? item.listed->len : 0, item.listed ? item.listed->md5 : std::string()});
  }
  // The staged files stay for the next start when the system refuses to move one in.
  if (switchRelease(files::installDirectory(), std::move(entries)) != SwitchResult::done)
    return fail(kDiskFault, "提示");
  // Only a file in its place is recorded, as it is there now: a staged copy's identity would
  // vouch for whatever stands at the name if the switch had not happened.
  for (const DownloadItem& item : m_downloads) {
    if (item.listed) m_verifiedFiles.learnWritten(item.name, localPathOf(item), item.listed->md5);
  }
  m_verifiedFiles.save();
  finished();
}

}  // namespace update
