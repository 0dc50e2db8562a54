// The download thread: fetches the download list a few files at a time and tells the observer how
// the run ends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "files/fileutil.h"
#include "platform/debug.h"
#include "platform/env.h"
#include "platform/program.h"
#include "update/servers.h"
#include "update/update_run.h"

namespace update {

namespace {

// Three attempts in all on the chosen server; a passing network fault gets time to clear between
// them. Every other server of the list then gets one attempt, in the list's order.
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
constexpr std::size_t kAttemptsOnTheChosenServer = std::size(kRetryPauses) + 1;
constexpr std::size_t kAttemptsOnAnotherServer = 1;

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

}  // namespace

std::string downloadPercentText(std::int32_t total, std::int32_t done, std::uint64_t received, std::uint64_t expected) {
  if (total == 1) return percentText(static_cast<long long>(expected != 0 ? received * 100 / expected : 100));
  // Several files: the display counts whole files, not bytes.
  if (total > 0) return percentText(done * 100 / total);
  return {};
}

int UpdateRun::parallelDownloads() {
  const std::string setting = platform::environmentVariable("BRANNOCK_PARALLEL_DOWNLOADS");
  if (setting.empty() || setting.size() > 2 || setting.find_first_not_of("0123456789") != std::string::npos) {
    return kDefaultParallelDownloads;
  }
  const int count = std::atoi(setting.c_str());
  return count >= 1 && count <= kMostParallelDownloads ? count : kDefaultParallelDownloads;
}

int UpdateRun::downloadProgress(const char*, std::uint64_t received, std::uint64_t total, std::int32_t) {
  // The share and its report under one lock: a report computed before another file finished can't
  // overtake the newer one.
  std::lock_guard<std::mutex> lock(m_progressMutex);
  const std::string progress = downloadPercentText(m_downloadTotal, m_downloadDone, received, total);
  if (!progress.empty()) report(kDownloadTip, progress);
  return 0;
}

TransferSession& UpdateRun::transferSession(std::size_t worker) {
  while (m_transferSessions.size() <= worker) m_transferSessions.push_back(std::make_unique<TransferSession>(&m_transferShare));
  return *m_transferSessions[worker];
}

bool UpdateRun::fetchFrom(const std::string& server, const DownloadItem& item, TransferSession& session, std::size_t attempts) {
  DownloadRequest request;
  request.base = remoteBaseOf(server);
  request.name = remoteNameOf(item);
  request.localPath = localPathOf(item);
  request.expected = item.listed;
  request.session = &session;
  request.resumable = item.name == kInstallerName || (item.listed && item.listed->len >= kResumableSize);
  request.progress = [this](const char* name, std::uint64_t received, std::uint64_t total, std::int32_t reserved) {
    return downloadProgress(name, received, total, reserved);
  };
  for (std::size_t attempt = 0;; ++attempt) {
    if (downloadFile(request)) return true;
    if (attempt + 1 >= attempts) return false;
    std::this_thread::sleep_for(kRetryPauses[attempt]);
  }
}

bool UpdateRun::buildFromInstalledCopy(const std::string& server, const DownloadItem& item, TransferSession& session) {
  const std::string address = downloadAddress(remoteBaseOf(server), remoteNameOf(item), static_cast<std::int64_t>(std::time(nullptr)));
  // One item shows the bytes that travel; several count whole files, as for any download.
  const auto progress = [this](std::uint64_t received, std::uint64_t total) { downloadProgress("", received, total, 0); };
  if (buildFromPlan(*item.plan, address, localPathOf(item), *item.listed, &session, progress)) return true;
  debugLine("%s: building from the installed copy failed, fetching it whole\n", item.name.c_str());
  return false;
}

bool UpdateRun::fetch(const std::string& chosen, const DownloadItem& item, TransferSession& session) {
  ensureParentDirs(item.name);
  if (item.plan && item.listed && buildFromInstalledCopy(chosen, item, session)) return true;
  if (fetchFrom(chosen, item, session, kAttemptsOnTheChosenServer)) return true;
  // The chosen server keeps failing this file: the other servers of the list publish it too.
  for (const std::string& server : m_fileServers) {
    const std::string base = server.substr(0, 259);
    if (base == chosen) continue;
    if (fetchFrom(base, item, session, kAttemptsOnAnotherServer)) return true;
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
    // With several files the bar moves as each one arrives, never to 100 during the run.
    if (m_downloadTotal > 1 && m_downloadDone < m_downloadTotal) {
      report(kDownloadTip, downloadPercentText(m_downloadTotal, m_downloadDone, 0, 0));
    }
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
  std::vector<std::string> fetchable = m_listedPaths;
  for (const DownloadItem& item : m_downloads) {
    if (item.status == DownloadItem::pending) wanted.push_back(WantedFile{localPathOf(item), item.listed ? &*item.listed : nullptr});
    fetchable.push_back(localPathOf(item));
  }
  fetchable.push_back(localPathOf(DownloadItem{kInstallerName, DownloadItem::pending, std::nullopt}));
  sweepStalePartials(fetchable, wanted);
  const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(pending, static_cast<std::size_t>(parallelDownloads())));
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
  if (m_downloadDone != m_downloadTotal && !m_allDownloaded) return fail("下载遇到问题，请检查网络后重试！", "系统错误");
  const bool installerAlone = m_downloads.size() == 1 && m_downloads.front().name == kInstallerName;
  if (installerAlone) {
    // The installer runs with the launcher's rights: only the one the operator signed.
    if (!installerMatchesRelease()) return fail("下载遇到问题，请检查网络后重试！", "系统错误");
    m_observer->installerReady();
  } else {
    m_observer->updateFinished();
  }
}

}  // namespace update
