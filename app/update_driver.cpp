// The spine of a run: fresh install or update, then the download thread or the finish.
#include "app/main_dlg.h"
#include "platform/fs.h"
#include "update/fileutil.h"

namespace {
// Fewer installed files than this is no installation.
constexpr size_t kInstalledFileThreshold = 30;
}  // namespace

void CMainDlg::runDriver() {
  m_fileServers.clear();
  const std::string d = installDirectory();
  const bool fresh = platform::fileKind(d) == platform::FileKind::missing ||
                     listAllFiles(d).size() < kInstalledFileThreshold;
  if (fresh) {
    m_downloads.clear();
    m_downloads.push_back(DownloadItem{kInstallerName, DownloadItem::pending, std::nullopt});
    m_downloadTotal = static_cast<std::int32_t>(m_downloads.size());
    platform::createDirectory(d);
    if (checkVersion() != 0) failRun("获取升级配置文件失败！请检查网络后重试！");
  } else {
    // Without a valid list an update goes on to the synchronisation, which finds none and says
    // so with its own message; any other failure of the check ends the run here.
    const int checked = checkVersion();
    if (checked != 0 && checked != kNoValidFileList) failRun("获取升级配置文件失败！请检查网络后重试！");
    const int items = syncFileList();
    if (items == -1) failRun("获取更新配置文件失败！请检查网络后重试！");
    if (items == 0) {
      SendMessage(WM_UPDATE_FINISHED);
      return;
    }
  }
  startThread(&CMainDlg::downloadThread, m_downloadThread);
}

unsigned CMainDlg::updateDriverThread(void* dlg) {
  static_cast<CMainDlg*>(dlg)->runDriver();
  return 0;
}
