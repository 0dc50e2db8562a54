// The file-list synchronisation: what of the listed game has to be fetched, and where each file
// comes from and goes to.
#include "files/fileutil.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "update/update_run.h"

namespace update {

namespace {

// Above this many listed bytes the full installer is cheaper than the files one by one.
constexpr std::int64_t kInstallerThreshold = 52428800;

bool anyEmptyFile(const manifest::diff_map& diff) {
  for (const auto& [key, entry] : diff) {
    if (entry.asset.len == 0) return true;
  }
  return false;
}

}  // namespace

bool installerIsCheaper(std::int64_t travelling, bool indexed, std::int64_t installerLength) {
  // Weighed against the installer itself: it brings every file whole and runs as one resumable
  // stream, so the files' way must save at least half its bytes to be worth its many requests;
  // a release of a few GiB is no longer reinstalled for a change of a hundred MiB.
  if (indexed && installerLength > 0) return travelling > installerLength / 2;
  return travelling > kInstallerThreshold;
}

std::string localPathOf(const DownloadItem& item) { return localPathOf(files::installDirectory(), item.name); }

std::string localPathOf(const std::string& root, const std::string& name) {
  return files::withNativeSeparators(root + name);
}

std::string remoteNameOf(const DownloadItem& item) {
  // Every byte outside RFC 3986's unreserved set is percent-encoded, so that the server is asked
  // for the listed name itself: as it is, "#" would end the path, "?" begin a query, "%41" be
  // read as "A", and "+" as a blank by some servers. "\" of a list written on Windows separates
  // too.
  static const char kHex[] = "0123456789ABCDEF";
  std::string address;
  address.reserve(item.name.size());
  for (const char c : item.name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (c == '/' || c == '\\') {
      address += '/';
    } else if (unreserved) {
      address += c;
    } else {
      address += '%';
      address += kHex[byte >> 4];
      address += kHex[byte & 15];
    }
  }
  return address;
}

std::string remoteBaseOf(const std::string& fileBaseUrl) {
  std::string base = fileBaseUrl;
  return files::replaceAll(base, "\\", "/");
}

void ensureParentDirs(const std::string& name) {
  const std::string full = files::withNativeSeparators(files::installDirectory() + name);
  size_t cut = full.find_last_of(platform::kPathSeparator);
  if (cut == std::string::npos) return;
  const std::string parent = full.substr(0, cut);
  if (parent.empty()) return;

  // The first component is the drive ("C:"), never created; a rooted POSIX path has an empty one.
  std::string accumulated;
  size_t start = 0;
  bool first = true;
  while (start <= parent.size()) {
    size_t end = parent.find(platform::kPathSeparator, start);
    if (end == std::string::npos) end = parent.size();
    std::string component = parent.substr(start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      accumulated = component;
      continue;
    }
    if (component.empty()) continue;
    accumulated += platform::kPathSeparator + component;
    platform::createDirectory(accumulated);
  }
}

UpdateRun::FileListSync UpdateRun::syncFileList(manifest::ModuleManifest& list) {
  const std::string root = files::installDirectory();
  const std::string listCopy = root + "tesselFiles.dat";

  // Files unchanged since they were last verified are taken from the record without reading.
  m_verifiedFiles.open(root, manifest::VerifySettings::fromEnvironment());
  manifest::diff_map diff = list.genDiff(root, 0, &m_verifiedFiles);
  m_verifiedFiles.save();
  // With chunk indices the rule weighs what will travel: a small change inside a large file is a
  // small download, not a reinstall; with a signed installer length too, against that length.
  // Without indices, the listed lengths against 50 MiB.
  const PlannedTravel travel = planChangedFiles(m_fileBaseUrl, diff, list.totalDiffBytes);
  const std::int64_t installerLength = m_release ? m_release->installer.len : 0;
  if (installerIsCheaper(travel.bytes, travel.indexed, installerLength)) {
    m_downloads.clear();
    m_downloads.push_back(DownloadItem{kInstallerName, DownloadItem::pending, releasedInstaller()});
  } else if (list.totalDiffBytes > 0 || anyEmptyFile(diff)) {
    // (Planned files may leave nothing to fetch: a file cut short is built from its old copy. A
    // listed empty file that is missing or not empty adds no bytes, and is made all the same.)
    m_downloads.clear();
    for (const auto& [key, entry] : diff) {
      DownloadItem item{entry.asset.path, DownloadItem::pending, ExpectedFile{entry.asset.len, entry.asset.md5}};
      const auto plan = m_plans.find(entry.asset.path);
      if (plan != m_plans.end()) item.plan = plan->second;
      m_downloads.push_back(std::move(item));
    }
  }

  platform::setNormalAttributes(listCopy);
  platform::removeFile(listCopy);
  m_downloadTotal = static_cast<std::int32_t>(m_downloads.size());
  // The downloads sweep what earlier runs left of listed files; a run with nothing to fetch
  // doesn't spell out tens of thousands of paths for it.
  m_listedPaths.clear();
  if (m_downloadTotal > 0) {
    m_listedPaths.reserve(list.assets.size());
    for (const auto& [key, asset] : list.assets) {
      if (manifest::isContainedPath(asset.path)) m_listedPaths.push_back(localPathOf(root, asset.path));
    }
  }
  return m_downloadTotal == 0 ? FileListSync::upToDate : FileListSync::toFetch;
}

}  // namespace update
