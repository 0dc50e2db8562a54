// The spine of a run: fresh install or update, then the download thread or the finish.
#include "update/update_run.h"

#include <system_error>
#include <thread>

#include "files/fileutil.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/program.h"
#include "update/release_switch.h"
#include "update/transfer_settings.h"

namespace update {

namespace {
// Fewer installed files than this is no installation.
constexpr size_t kInstalledFileThreshold = 30;
// On show while the run waits to try a server again.
const char* const kRetryTip = "正在重试连接...";
}  // namespace

UpdateRun::StartThread UpdateRun::detachedThreads() {
  return [](std::function<void()> work) {
    try {
      std::thread([work = std::move(work)] {
        // A stack overflow on this worker must still leave its dump.
        platform::ThreadSignalStack signalStack;
        work();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
}

UpdateRun::UpdateRun(std::shared_ptr<RunObserver> observer, ServerSettings servers, StartThread startThread)
    : m_observer(std::move(observer)), m_servers(std::move(servers)), m_startThread(std::move(startThread)) {}

void UpdateRun::start() {
  // The worker keeps the run alive: its view may be gone before the worker is.
  if (!m_startThread([self = shared_from_this()] { self->updateDriverThread(); })) {
    fail("获取升级配置文件失败！请检查网络后重试！", "提示");
  }
}

void UpdateRun::fail(const char* text, const char* title) {
  m_log.line(std::string("end: the box \"") + title + " | " + text + "\"");
  m_observer->runFailed(text, title);
}

void UpdateRun::finished() {
  m_log.line("end: the installation is up to date");
  m_observer->updateFinished();
}

void UpdateRun::installerReady() {
  m_log.line("end: the installer is ready to run");
  m_observer->installerReady();
}

void UpdateRun::report(const std::string& tip, const std::string& progress) {
  std::string texts = tip + '\n' + progress;
  if (texts == m_reported) return;
  m_reported = std::move(texts);
  m_observer->showTexts(tip, progress);
}

void UpdateRun::pauseBeforeRetry(std::chrono::milliseconds pause, const std::string& tip) {
  if (pause.count() <= 0) return;
  debugLine("trying again in %lld ms\n", static_cast<long long>(pause.count()));
  m_log.line("waiting " + std::to_string(pause.count()) + " ms before trying again");
  std::string waiting;
  std::string progress;
  {
    // Workers report under this lock; the bar's share stays as it is.
    std::lock_guard<std::mutex> lock(m_progressMutex);
    const std::size_t cut = m_reported.find('\n');
    if (cut != std::string::npos) progress = m_reported.substr(cut + 1);
    report(kRetryTip, progress);
    waiting = m_reported;
  }
  std::this_thread::sleep_for(pause);
  std::lock_guard<std::mutex> lock(m_progressMutex);
  if (m_reported == waiting) report(tip, progress);
}

void UpdateRun::updateDriverThread() {
  // The version check's connections stay open for the first download worker.
  TransferSession::Scope connections(transferSession(0));
  m_fileServers.clear();
  const std::string d = files::installDirectory();
  // Before anything is written; an update whose check fails would otherwise go on to compare a
  // list copy another launcher is working with.
  if (!holdInstallation()) return fail("获取升级配置文件失败！请检查网络后重试！", "提示");
  // A switch a kill interrupted is completed before anything is counted or VERSION is read.
  if (platform::fileKind(d) == platform::FileKind::directory && !settleInstallation(d)) {
    return fail("磁盘空间不足，请清理磁盘后重试！", "提示");
  }
  const bool fresh =
      platform::fileKind(d) == platform::FileKind::missing || files::countAllFiles(d) < kInstalledFileThreshold;
  if (fresh) platform::createDirectory(d);
  m_log.begin(d);
  m_log.line(userAgent() + (fresh ? ": a fresh install" : ": an update") + " in " + d);
  if (fresh) {
    m_downloads.clear();
    m_downloads.push_back(DownloadItem{kInstallerName, DownloadItem::pending, std::nullopt});
    m_downloadTotal = static_cast<std::int32_t>(m_downloads.size());
    if (!checkVersion()) return fail("获取升级配置文件失败！请检查网络后重试！", "提示");
    m_downloads.front().listed = releasedInstaller();
  } else {
    // Without a valid list an update has nothing to compare: the synchronisation's own message.
    std::optional<manifest::ModuleManifest> list = checkVersion();
    if (!list) return fail("获取更新配置文件失败！请检查网络后重试！", "提示");
    if (syncFileList(*list) == FileListSync::upToDate) return finished();
  }
  // Without the download thread nothing arrives: the box of a download that failed.
  if (!m_startThread([self = shared_from_this()] { self->downloadThread(); }))
    fail("下载遇到问题，请检查网络后重试！", "系统错误");
}

bool UpdateRun::settleInstallation(const std::string& installDirectory) {
  // The installation is this run's from here on, as from the version check.
  m_installationLock.hold(installDirectory);
  return settleInterruptedSwitch(installDirectory);
}

}  // namespace update
