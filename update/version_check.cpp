// The version check: which file servers serve the installed version, and the first valid file
// list among them.
#include <algorithm>
#include <chrono>
#include <ctime>

#include "manifest/manifest.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/url.h"
#include "update/backoff.h"
#include "update/limits.h"
#include "update/update_run.h"
#include "files/fileutil.h"
#include "update/text_fields.h"

namespace update {

namespace {

constexpr int kPasses = 5;
// Tries of the server list (pauses of 1, 2 and 4 s at most between them) before the default file
// server stands in.
constexpr int kServerListAttempts = 4;
constexpr size_t kLineLimit = 1023;

// The local date and time as twelve digits, year to minute.
std::string minuteStamp() {
  std::time_t now = std::time(nullptr);
  char stamp[16] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", std::localtime(&now));
  return stamp;
}

void deleteLocalCopy(const std::string& path) {
  platform::setNormalAttributes(path);
  platform::removeFile(path);
}

}  // namespace

void UpdateRun::readFileServers() {
  m_fileServers.clear();
  platform::InputFile file(files::installDirectory() + "updates.dat");
  if (!file.isOpen()) return;
  std::string text;
  char block[4096];
  for (std::ptrdiff_t n; (n = file.read(block, sizeof block)) > 0;) text.append(block, static_cast<size_t>(n));

  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the file is read as text
    if (line.size() > kLineLimit) break;
    if (platform::isUrl(line)) m_fileServers.push_back(line);
    // A list of thousands of servers that never answer would hold the run for hours.
    if (m_fileServers.size() == kMaxFileServers) break;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

bool UpdateRun::holdInstallation() {
  // A program that no channel parts from this run and that never lets go ends the run, never
  // hangs it (on Windows any local user may hold the machine-wide lock).
  if (m_installationLock.hold(files::installDirectory()) != InstallationLock::Outcome::busy) return true;
  debugLine("the installation has been taken by another program for %lld s: giving up\n",
            static_cast<long long>(InstallationLock::waitLimit().count() / 1000));
  return false;
}

std::optional<manifest::ModuleManifest> UpdateRun::checkVersion() {
  const std::string d = files::installDirectory();
  // The first write of the run follows: from here on no other launcher works on this installation
  // (the driver has taken it already; at once then).
  if (!holdInstallation()) return std::nullopt;
  m_fileServers.clear();
  const bool verified = releasesVerified();
  if (!verified) debugLine("releases are not verified: this launcher was built without release keys\n");

  std::string version = BRANNOCK_VERSION;
  if (files::isFile(d + "VERSION")) version = files::readWholeFile(d + "VERSION");
  version = trimmed(version) + "/";

  const std::string serverList = d + "updates.dat";
  deleteLocalCopy(serverList);
  DownloadRequest serverListRequest;
  serverListRequest.base = m_servers.versionPrefix() + version;
  serverListRequest.name = kServerListName;
  serverListRequest.localPath = serverList;
  serverListRequest.maxBytes = kServerListCap;
  TransferOutcome serverListTransfer;
  serverListRequest.outcome = &serverListTransfer;
  // A version server that fails for now gets a few tries before the default file server stands
  // in for its list: a short outage of a site serving both must not send players elsewhere.
  Backoff serverListPauses(kVersionCheckFirstPause, kVersionCheckPauseCap, kServerListPauseBudget);
  for (int attempt = 1;; ++attempt) {
    if (downloadFile(serverListRequest)) {
      readFileServers();
      break;
    }
    m_log.transfer("the server list", serverListTransfer);
    if (!serverListTransfer.passing() || attempt >= kServerListAttempts) break;
    pauseBeforeRetry(serverListPauses.nextPause(serverListTransfer.retryAfterSeconds), "正在检测版本...");
  }

  if (m_fileServers.empty()) {
    m_fileServers.push_back(m_servers.defaultFileServerUrl());
    platform::writeWholeFile(serverList, m_fileServers.front() + platform::kTextLineEnd);
  }

  const std::string listName = std::string(kFileListName) + "?time=" + minuteStamp();
  const std::string fileList = d + "tesselFiles.dat";
  deleteLocalCopy(fileList);
  DownloadRequest unsignedList;
  unsignedList.name = listName;
  unsignedList.localPath = fileList;
  unsignedList.maxBytes = kFileListCap;
  const auto deadline = std::chrono::steady_clock::now() + kVersionCheckBudget;
  Backoff pauses(kVersionCheckFirstPause, kVersionCheckPauseCap, kVersionCheckPauseBudget);
  for (int pass = 0; pass < kPasses; ++pass) {
    // A pass is followed by a pause only when some server failed for now (down, busy, cut off);
    // refusals are final and the next pass follows at once.
    bool passing = false;
    std::int64_t retryAfter = -1;
    const auto failed = [&](const TransferOutcome& transfer) {
      if (!transfer.passing()) return;
      passing = true;
      retryAfter = std::max(retryAfter, transfer.retryAfterSeconds);
    };
    for (const std::string& server : m_fileServers) {
      if (std::chrono::steady_clock::now() >= deadline) {
        debugLine("version check: no valid file list within %lld s\n",
                  static_cast<long long>(kVersionCheckBudget.count()));
        return std::nullopt;
      }
      m_fileBaseUrl = server.substr(0, 259);
      unsignedList.base = m_fileBaseUrl;
      TransferOutcome transfer;
      unsignedList.outcome = &transfer;
      if (verified) {
        // A server counts only with a release the operator signed; otherwise it is a server
        // without a valid list.
        const std::string refusal = releaseRefusal(m_fileBaseUrl, listName, fileList, transfer);
        if (!refusal.empty()) {
          debugLine("file server %s refused: %s\n", loggableAddress(m_fileBaseUrl).c_str(), refusal.c_str());
          if (!transfer.succeeded()) m_log.transfer("the release", transfer);
          m_log.line("the release of " + loggableAddress(m_fileBaseUrl) + " is refused: " + refusal);
          failed(transfer);
          continue;
        }
      } else if (!downloadFile(unsignedList)) {
        debugLine("file server %s: %s\n", loggableAddress(m_fileBaseUrl).c_str(), transfer.describe().c_str());
        m_log.transfer("the file list", transfer);
        failed(transfer);
        continue;
      }
      manifest::ModuleManifest list(fileList);
      if (list.isValid()) {
        keepReleaseSerial();
        m_log.line("the file list of " + loggableAddress(m_fileBaseUrl) + " is taken: " +
                   std::to_string(list.assets.size()) + " files");
        return list;
      }
      m_log.line("the file list of " + loggableAddress(m_fileBaseUrl) + " is not a valid list");
      if (verified) {
        debugLine("file server %s refused: its signed file list is not valid\n", m_fileBaseUrl.c_str());
        m_release.reset();
      }
    }
    if (passing && pass + 1 < kPasses) pauseBeforeRetry(pauses.nextPause(retryAfter), "正在检测版本...");
  }
  // No server delivered a usable list: say so, so that the driver reports it instead of
  // fetching an installer from a server whose list was not valid.
  return std::nullopt;
}

}  // namespace update
