// The download thread: fetches the download list one item after the other and tells the window
// what comes next.
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/main_dlg.h"
#include "update/servers.h"

namespace {

// Three attempts in all; a passing network fault gets time to clear between them.
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};

std::string percentText(long long percent) {
  char text[32];
  std::snprintf(text, sizeof text, "（%lld%%）", percent);
  return text;
}

}  // namespace

int downloadProgress(const char*, std::uint64_t received, std::uint64_t total, std::int32_t) {
  CMainDlg* dlg = g_mainDlg;
  if (!dlg) return 0;
  if (dlg->m_downloadTotal == 1) {
    const std::uint64_t percent = total != 0 ? received * 100 / total : 100;
    dlg->setTexts("正在下载资源", percentText(static_cast<long long>(percent)));
  } else if (dlg->m_downloadTotal > 0) {
    // Several files: the display counts whole files, not bytes.
    const std::int32_t percent = dlg->m_downloadDone * 100 / dlg->m_downloadTotal;
    dlg->setTexts("正在下载资源", percentText(percent));
  }
  return 0;
}

bool CMainDlg::fetch(DownloadItem& item) {
  const std::string local = localPathOf(item);
  ensureParentDirs(item.name);
  const std::string remoteName = remoteNameOf(item);
  const std::string remoteBase = remoteBaseOf(*this);
  const ExpectedFile* expected = item.listed ? &*item.listed : nullptr;
  for (size_t attempt = 0;; ++attempt) {
    std::int64_t length = 0;
    if (downloadFile(remoteBase, remoteName, local, downloadProgress, &length, expected) == 0) return true;
    if (attempt == std::size(kRetryPauses)) return false;
    std::this_thread::sleep_for(kRetryPauses[attempt]);
  }
}

void CMainDlg::runDownloads() {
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
  if (m_downloadDone != m_downloadTotal && !m_allDownloaded) {
    showBox("下载遇到问题，请检查网络后重试！", "系统错误");
    endProcess();
  }
  const bool installerAlone = m_downloads.size() == 1 && m_downloads.front().name == kInstallerName;
  SendMessage(installerAlone ? WM_RUN_INSTALLER : WM_UPDATE_FINISHED);
}

unsigned CMainDlg::downloadThread(void* dlg) {
  static_cast<CMainDlg*>(dlg)->runDownloads();
  return 0;
}
