// Signed releases in the run: which file server's release may be taken, and whether the installer
// that arrived is the one the operator signed. Without release keys built in nothing is checked
// (and the run says so once).
#include <algorithm>
#include <ctime>
#include <vector>

#include "files/fileutil.h"
#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/identity.h"
#include "update/release_statement.h"
#include "update/update_run.h"

namespace update {

namespace {

// The highest serial this installation has accepted, kept beside the game (a dot name, so it is
// never counted as a game file): a server can't bring back an older release it once replaced.
// A copy lives in the user's own folder too (kProfileSerialName), and the higher of the two
// counts: a deleted, emptied or damaged file alone would otherwise read as "nothing seen yet"
// and let any older signed release in.
constexpr const char* kSerialFileName = ".release-serial";

std::vector<std::string> serialPlaces(const std::string& d) {
  std::vector<std::string> places{d + kSerialFileName};
  const std::string folder = platform::userStateFolder();
  if (!folder.empty()) places.push_back(folder + platform::kPathSeparator + kProfileSerialName);
  return places;
}

std::uint64_t serialIn(const std::string& path) {
  const std::string text = files::readWholeFile(path);
  std::uint64_t serial = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r') break;
    if (c < '0' || c > '9') return 0;
    // The whole range: a serial near the top must not read as none (which accepts any release).
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (serial > (UINT64_MAX - digit) / 10) return 0;
    serial = serial * 10 + digit;
  }
  return serial;
}

std::uint64_t highestSerial(const std::string& d) {
  std::uint64_t highest = 0;
  for (const std::string& place : serialPlaces(d)) highest = std::max(highest, serialIn(place));
  return highest;
}

// The device identifier the launcher keeps (app/device_id.h writes it before the run): what a
// staged rollout decides by. Without one, the empty text decides, the same on every run.
std::string deviceIdentifier() {
  const std::string path = platform::machineIdFilePath();
  std::string id = path.empty() ? std::string() : files::readWholeFile(path);
  const char* space = " \t\n\v\f\r";
  const std::size_t first = id.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return id.substr(first, id.find_last_not_of(space) - first + 1);
}

}  // namespace

bool UpdateRun::releasesVerified() { return !builtInReleaseKeys().empty(); }

std::string UpdateRun::releaseRefusal(const std::string& server, const std::string& listName,
                                      const std::string& listPath, TransferOutcome& transfer) {
  m_release.reset();
  const std::string d = files::installDirectory();
  DocumentRequest document;
  document.base = server;
  document.name = kStatementName;
  document.maxBytes = kStatementCap;
  document.outcome = &transfer;
  const std::optional<std::string> statementText = fetchDocument(document);
  if (!statementText) return "no release statement could be fetched";
  document.name = kSignatureName;
  document.maxBytes = kSignatureCap;
  const std::optional<std::string> signature = fetchDocument(document);
  if (!signature) return "no signature of the release statement could be fetched";
  ReleaseStatement statement;
  const std::string refusal =
      refusalOf(*statementText, *signature, builtInReleaseKeys(), static_cast<std::int64_t>(std::time(nullptr)),
                highestSerial(d), statement, builtInReleaseThreshold());
  if (!refusal.empty()) return refusal;
  // A staged rollout: devices outside the share take the next server of the list, where the
  // operator keeps the release they have.
  if (!inRolloutShare(statement, deviceIdentifier())) {
    return "this device is outside the release's rollout of " + std::to_string(statement.rolloutPercent) + " %";
  }

  // The list is taken only at the length and SHA-256 the statement gives: a longer one is cut off
  // while it arrives, and its digest grows with its bytes.
  DownloadRequest list;
  list.base = server;
  list.name = listName;
  list.localPath = listPath;
  list.expected = ExpectedFile{statement.list.len, "", statement.list.sha256};
  list.outcome = &transfer;
  if (!downloadFile(list))
    return "the file list could not be fetched at the length and digest the release statement gives";
  m_release = std::move(statement);
  return {};
}

void UpdateRun::keepReleaseSerial() {
  if (!m_release) return;
  const std::string d = files::installDirectory();
  // Each place is brought up to the serial taken, also one that fell behind (deleted, damaged).
  for (const std::string& place : serialPlaces(d)) {
    if (m_release->serial <= serialIn(place)) continue;
    // Written to a new file and moved over the old one (writeWholeFile), so that a crash never
    // leaves a serial of zero and nothing planted at a name of ours is written through.
    platform::setNormalAttributes(place);
    platform::writeWholeFile(place, std::to_string(m_release->serial) + "\n");
  }
}

std::optional<ExpectedFile> UpdateRun::releasedInstaller() const {
  if (!m_release) return std::nullopt;
  return ExpectedFile{m_release->installer.len, "", m_release->installer.sha256};
}

bool UpdateRun::installerMatchesRelease() {
  if (!releasesVerified()) return true;
  const std::string path = localPathOf(DownloadItem{kInstallerName, DownloadItem::done, std::nullopt});
  if (m_release && !m_downloads.empty()) {
    // The download takes a file only at the length and SHA-256 it was fetched as, the digest
    // computed while the bytes arrived: an installer fetched as the signed one is not read again.
    const DownloadItem& item = m_downloads.front();
    const FileDigest& signedInstaller = m_release->installer;
    const bool checkedOnArrival = item.name == kInstallerName && item.status == DownloadItem::done && item.listed &&
                                  item.listed->len == signedInstaller.len && !signedInstaller.sha256.empty() &&
                                  item.listed->sha256 == signedInstaller.sha256;
    if (checkedOnArrival || digestOf(path) == signedInstaller) return true;
  }
  debugLine("installer refused: it does not match the signed release statement\n");
  // Nobody may start it by mistake later.
  platform::setNormalAttributes(path);
  platform::removeFile(path);
  return false;
}

}  // namespace update
