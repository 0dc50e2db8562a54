/*
 * Sets up private surroundings for the real launcher and runs it there. The constructor puts a
 * server on a scratch site and points the launcher at it through environment variables; publish()
 * and serverList() fill that site, install() fills the installation, and runLauncher() starts the
 * program. installed() and holds() then read what is on disk. Relative paths with "/" are the
 * shared keys, so the digests of the published list and of the installed files can be compared as
 * maps.
 */
#include "tests/support/launcher_fixture.h"

#include <atomic>
#include <filesystem>
#include <sstream>

#include "manifest/manifest.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "platform/shell.h"
#include "tools/publish/publish.h"
#include "files/fileutil.h"
#include "files/md5.h"
#include "tests/support/release_paths.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// The process id keeps test programs running side by side apart, the counter the calls within one.
// The "n" keeps the two numbers apart: process 12, call 3 gives "e2e12n3", while process 1, call
// 23 gives "e2e1n23".
std::string uniqueNamespace() {
  static std::atomic<int> counter{0};
  return "e2e" + std::to_string(platform::currentProcessId()) + "n" + std::to_string(++counter);
}

void removeShortcut() {
  const std::string desktop = platform::desktopFolder();
  if (!desktop.empty()) platform::removeFile(desktop + platform::kPathSeparator + platform::kShortcutFileName);
}

// Makes a map key of a path tail: "\maps\sea reef.dat" becomes "maps/sea reef.dat".
std::string slashed(std::string relative) {
  while (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) relative.erase(0, 1);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return relative;
}

}  // namespace

const std::string LauncherFixture::kServerListPath = serverListPath();
const std::string LauncherFixture::kDefaultFiles = "pc-spread-version-update/files/default/";

std::string launcherName() { return std::string("Brannock") + platform::kExecutableSuffix; }

std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

std::vector<std::string> partialFilesBelow(const std::string& directory) {
  std::vector<std::string> found;
  std::error_code error;
  const fs::path root = fs::u8path(directory);
  // A directory that can't be opened sets `error`, so the loop doesn't run and the result is
  // empty.
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().u8string();
    // The length check leaves out a file named just ".part"; ".f0.part" counts.
    if (name.size() > 5 && name[0] == '.' && name.compare(name.size() - 5, 5, ".part") == 0) {
      found.push_back(slashed(it->path().lexically_relative(root).u8string()));
    }
  }
  return found;
}

void LauncherFixture::SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }

LauncherFixture::LauncherFixture() : server(site.path()) {
  setenv("BRANNOCK_HEADLESS", "1");
  freshChannels();
  setenv("BRANNOCK_VERSION_SERVER", "127.0.0.1:" + std::to_string(server.port()));
  setenv("BRANNOCK_FILE_SERVER", "127.0.0.1:" + std::to_string(server.port()));
  setenv("BRANNOCK_CLIENT_STAY_MS", "300");
  // The desktop and the home of the run; on Windows the test prefix's own.
  setenv("HOME", home.path());
  setenv("XDG_CONFIG_HOME", home / "config");
  home.makeDirectory("Desktop");
  // Must come after HOME is set: the desktop follows it on Linux, and earlier this would delete
  // the user's own shortcut.
  removeShortcut();
}

// The run's home is still in place here, so the shortcut removed is the run's own: the desktop of
// whoever runs the tests is out of reach. The variables come back afterwards, with the members.
LauncherFixture::~LauncherFixture() {
  removeShortcut();
  removeChannelObjects();
}

// Launchers this test killed could not remove their channel objects: the test removes what is
// left under its namespaces (on Linux they are files in /dev/shm; elsewhere there is nothing).
void LauncherFixture::removeChannelObjects() const {
  std::error_code error;
  for (fs::directory_iterator it(fs::path("/dev/shm"), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    for (const std::string& used : m_namespaces) {
      // The character after the namespace is part of the match, or "e2e42n1" would also claim the
      // objects of "e2e42n10".
      if (name.find(used + "_") != std::string::npos || name.find(used + ".") != std::string::npos) {
        fs::remove(it->path(), error);
        break;
      }
    }
  }
}

void LauncherFixture::setenv(const std::string& name, const std::string& value) {
  auto found = m_environment.find(name);
  if (found != m_environment.end()) {
    // Reusing the ScopedEnv keeps the value from before the test as the one to bring back, however
    // often a variable is set.
    found->second.set(value);
  } else {
    m_environment.try_emplace(name, name, value);
  }
}

void LauncherFixture::publish(const Files& files, const std::string& folder, bool withInstaller) {
  const std::string dir = site.makeDirectory(folder);
  // What an earlier publication left beside the release is no part of this one.
  for (const char* own : {"tesselFiles.txt", "marlInstall.exe"}) platform::removeFile(site / (folder + own));
  // Plain concatenation, so `folder` must end in "/": with "r" the file would land in
  // "rdata/f0.pak".
  for (const auto& [path, content] : files) site.write(folder + path, content);
  std::ostringstream out, err;
  // A failed ASSERT leaves only publish(); the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_EQ(runPublish({"build", dir}, PublishIo{out, err, false}), 0) << err.str();
  site.write(folder + "tesselFiles.txt", out.str());
  if (!withInstaller) return;
  // The installer is built outside the release folder and copied in before `built` and its
  // contents go away.
  TempDir built;
  const std::string installer = built / "marlInstall.exe";
  std::ostringstream ignored;
  ASSERT_EQ(runPublish({"installer", dir, "--stub", builtProgram("marlInstall.exe"), "-o", installer},
                       PublishIo{ignored, err, false}),
            0)
      << err.str();
  site.write(folder + "marlInstall.exe", fileBytes(installer));
}

// Gives 34 files, of which only the reef and 角色 files depend on `flavour`: going from one flavour
// to another changes two files and leaves 32 alike.
Files LauncherFixture::sampleRelease(const std::string& flavour) {
  Files files;
  for (int i = 0; i < 30; ++i) files["data/f" + std::to_string(i) + ".pak"] = "data " + std::to_string(i);
  files["Tessel.exe"] = fileBytes(builtProgram("Tessel.exe"));
  files["maps/sea reef.dat"] = "reef " + flavour;
  files["资源/角色.pak"] = "角色 " + flavour;
  files["VERSION"] = "3.6.0.0\n";
  return files;
}

void LauncherFixture::freshChannels() {
  channels = uniqueNamespace();
  // Earlier namespaces stay listed, so that the destructor can clear the objects of each.
  m_namespaces.push_back(channels);
  setenv("BRANNOCK_CHANNEL_NAMESPACE", channels);
}

void LauncherFixture::serverList(const std::string& text) { site.write(kServerListPath, text); }

std::string LauncherFixture::filesUrl(const std::string& folder) const { return server.baseUrl() + "/" + folder; }

Files LauncherFixture::listedDigests(const std::string& folder) const {
  manifest::ModuleManifest list("");
  list.loadFromText(fileBytes(site / (folder + "tesselFiles.txt")));
  Files digests;
  for (const auto& [key, asset] : list.assets) digests[slashed(asset.path)] = asset.md5;
  return digests;
}

void LauncherFixture::install(const Files& files) const {
  for (const auto& [path, content] : files) platform::markExecutableIfProgram(d.write(path, content));
}

Files LauncherFixture::installed() const {
  Files digests;
  for (const std::string& path : files::listAllFiles(d.path())) {
    // Cuts off the installation directory, trailing separator included, which leaves the same form
    // of key as listedDigests() uses.
    const std::string relative = slashed(path.substr(d.path().size()));
    if (relative == "updates.dat" || relative == "tesselFiles.dat" || relative == "userdata.ini" ||
        relative == "client-started.txt") {
      continue;
    }
    digests[relative] = files::getFileMd5(path);
  }
  return digests;
}

// Looks only at the paths in `files`, so extra installed files go unnoticed. The first difference
// is recorded as a test failure and ends the comparison.
bool LauncherFixture::holds(const Files& files) const {
  for (const auto& [path, content] : files) {
    if (fileBytes(d / path) != content) {
      ADD_FAILURE() << path << " differs";
      return false;
    }
  }
  return true;
}

platform::ProcessResult LauncherFixture::runLauncher(int timeoutMs) const {
  // The output file goes away with this directory on return, so callers have only the
  // ProcessResult to look at.
  TempDir out;
  return platform::runProcess({builtProgram(launcherName())}, out / "output.txt", timeoutMs);
}

// installed() skips this same name; change both together.
std::string LauncherFixture::clientRecord() const { return d / "client-started.txt"; }

}  // namespace testing_support
