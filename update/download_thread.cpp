// The download thread: fetches the download list one item after the other and tells the observer
// how the run ends.
#include <chrono>
#include <cstdio>
#include <thread>

#include "update/servers.h"
#include "update/update_run.h"

namespace update {

namespace {

// Three attempts in all; a passing network fault gets time to clear between them.
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};

std::string percentText(long long percent) {
  char text[32];
  std::snprintf(text, sizeof text, "（%lld%%）", percent);
  return text;
}

}  // namespace

std::string downloadPercentText(std::int32_t total, std::int32_t done, std::uint64_t received, std::uint64_t expected) {
  if (total == 1) return percentText(static_cast<long long>(expected != 0 ? received * 100 / expected : 100));
  // Several files: the display counts whole files, not bytes.
  if (total > 0) return percentText(done * 100 / total);
  return {};
}

int UpdateRun::downloadProgress(const char*, std::uint64_t received, std::uint64_t total, std::int32_t) {
  const std::string progress = downloadPercentText(m_downloadTotal, m_downloadDone, received, total);
  if (!progress.empty()) report("正在下载资源", progress);
  return 0;
}

bool UpdateRun::fetch(DownloadItem& item) {
  const std::string local = localPathOf(item);
  ensureParentDirs(item.name);
  const std::string remoteName = remoteNameOf(item);
  const std::string remoteBase = remoteBaseOf(m_fileBaseUrl);
  const ExpectedFile* expected = item.listed ? &*item.listed : nullptr;
  const ProgressSink progress = [this](const char* name, std::uint64_t received, std::uint64_t total,
                                       std::int32_t reserved) {
    return downloadProgress(name, received, total, reserved);
  };
  for (size_t attempt = 0;; ++attempt) {
    std::int64_t length = 0;
    if (downloadFile(remoteBase, remoteName, local, progress, &length, expected) == 0) return true;
    if (attempt == std::size(kRetryPauses)) return false;
    std::this_thread::sleep_for(kRetryPauses[attempt]);
  }
}

void UpdateRun::downloadThread() {
  for (DownloadItem& item : m_downloads) {
    if (item.status != DownloadItem::pending) continue;
    item.status = DownloadItem::started;
    if (fetch(item)) {
      ++m_downloadDone;
      item.status = DownloadItem::done;
    }
  }
  for (const DownloadItem& item : m_downloads) {
    if (item.status != DownloadItem::done) m_allDownloaded = false;
  }
  if (m_downloadDone != m_downloadTotal && !m_allDownloaded) return fail("下载遇到问题，请检查网络后重试！", "系统错误");
  const bool installerAlone = m_downloads.size() == 1 && m_downloads.front().name == kInstallerName;
  if (installerAlone) {
    m_observer->installerReady();
  } else {
    m_observer->updateFinished();
  }
}

}  // namespace update
