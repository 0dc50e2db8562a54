// The launcher program end to end: the real executable, unattended, against a release served on
// 127.0.0.1, with the installer and client stand-ins, in a private installation, desktop and
// channel namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "ipc/handoff.h"
#include "ipc/hub.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/shell.h"
#include "tests/support/http_server.h"
#include "tests/support/install_dir.h"
#include "tools/publish/publish.h"
#include "update/fileutil.h"
#include "update/md5.h"

namespace {

using testing_support::HttpServer;
using testing_support::InstallDir;
using testing_support::TempDir;
using Behaviour = HttpServer::Behaviour;
using Files = std::map<std::string, std::string>;

const std::string kVersionPath = "pc-spread-version-update/version/3.6.0.0/updates.txt";
const std::string kDefaultFiles = "pc-spread-version-update/files/default/";

std::string binDir() {
  std::string exe = platform::executablePath();
  return exe.substr(0, exe.find_last_of("/\\") + 1);
}

std::string program(const std::string& name) { return binDir() + name; }

// The whole file, binary and all (the launcher's own reader stops at the first zero byte).
std::string bytesOf(const std::string& path) {
  platform::InputFile file(path);
  std::string bytes;
  char block[65536];
  std::ptrdiff_t n = 0;
  while (file.isOpen() && (n = file.read(block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
  return bytes;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines(text)) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// Waits for a file another process writes; gives up after a minute (a failing case, not a slow one).
bool waitForFile(const std::string& path, const std::string& containing = {}) {
  for (int i = 0; i < 600; ++i) {
    if (isFile(path) && readWholeFile(path).find(containing) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string uniqueNamespace() {
  static std::atomic<int> counter{0};
  return "e2e" + std::to_string(platform::currentProcessId()) + "n" + std::to_string(++counter);
}

class LauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(Md5Hasher::instance().load()); }

  LauncherTest() : server(site.path()), channels(uniqueNamespace()) {
    setenv("BRANNOCK_HEADLESS", "1");
    setenv("BRANNOCK_CHANNEL_NAMESPACE", channels);
    setenv("BRANNOCK_VERSION_SERVER", "127.0.0.1:" + std::to_string(server.port()));
    setenv("BRANNOCK_FILE_SERVER", "127.0.0.1:" + std::to_string(server.port()));
    setenv("BRANNOCK_CLIENT_STAY_MS", "300");
    // The desktop and the home of the run; on Windows the test prefix's own.
    setenv("HOME", home.path());
    setenv("XDG_CONFIG_HOME", home / "config");
    home.makeDirectory("Desktop");
    removeShortcut();
  }

  ~LauncherTest() override {
    for (const auto& [name, value] : saved) platform::setEnvironmentVariable(name, value);
    removeShortcut();
  }

  void setenv(const std::string& name, const std::string& value) {
    if (!saved.count(name)) saved[name] = platform::environmentVariable(name);
    platform::setEnvironmentVariable(name, value);
  }

  static void removeShortcut() {
    const std::string desktop = platform::desktopFolder();
    if (!desktop.empty()) platform::removeFile(desktop + platform::kPathSeparator + platform::kShortcutFileName);
  }

  // A release: 30 data files, the client stand-in and the version.
  Files release(const std::string& flavour) const {
    Files files;
    for (int i = 0; i < 30; ++i) files["data/f" + std::to_string(i) + ".pak"] = "data " + std::to_string(i);
    files["Tessel.exe"] = bytesOf(program("Tessel.exe"));
    files["maps/sea reef.dat"] = "reef " + flavour;
    files["资源/角色.pak"] = "角色 " + flavour;
    files["VERSION"] = "3.6.0.0\n";
    return files;
  }

  // Serves `files` from the file-server folder `folder` with their list and an installer that
  // installs exactly them.
  void publish(const Files& files, const std::string& folder = "r/") {
    const std::string dir = site.makeDirectory(folder);
    for (const auto& [path, content] : files) site.write(folder + path, content);
    std::ostringstream out, err;
    ASSERT_EQ(runPublish({"build", dir}, PublishIo{out, err, false}), 0) << err.str();
    TempDir built;
    const std::string installer = built / "marlInstall.exe";
    ASSERT_EQ(runPublish({"installer", dir, "--stub", program("marlInstall.exe"), "-o", installer},
                         PublishIo{out, err, false}),
              0)
        << err.str();
    site.write(folder + "tesselFiles.txt", out.str());
    site.write(folder + "marlInstall.exe", bytesOf(installer));
  }

  void serverList(const std::string& text) { site.write(kVersionPath, text); }
  std::string filesUrl(const std::string& folder = "r/") const { return server.baseUrl() + "/" + folder; }

  // As an installer leaves it: programs can run.
  void install(const Files& files) const {
    for (const auto& [path, content] : files) platform::markExecutableIfProgram(d.write(path, content));
  }

  // Every installed game file (relative path) and its digest; the run's own bookkeeping files,
  // which come and go, left out.
  Files installed() const {
    Files digests;
    for (const std::string& path : listAllFiles(d.path())) {
      std::string relative = path.substr(d.path().size());
      while (!relative.empty() && (relative[0] == '/' || relative[0] == '\\')) relative.erase(0, 1);
      for (char& c : relative) {
        if (c == '\\') c = '/';
      }
      if (relative == "updates.dat" || relative == "tesselFiles.dat" || relative == "userdata.ini") continue;
      digests[relative] = getFileMd5(path);
    }
    return digests;
  }

  bool holds(const Files& files) const {
    for (const auto& [path, content] : files) {
      if (bytesOf(d / path) != content) {
        ADD_FAILURE() << path << " differs";
        return false;
      }
    }
    return true;
  }

  platform::ProcessResult runLauncher() {
    TempDir out;
    return platform::runProcess({program(launcherName())}, out / "output.txt", 180000);
  }

  static std::string launcherName() { return std::string("Brannock") + platform::kExecutableSuffix; }

  std::string clientRecord() const { return d / "client-started.txt"; }

  InstallDir d;
  TempDir site;
  TempDir home;
  HttpServer server;
  std::string channels;
  std::map<std::string, std::string> saved;
};

TEST_F(LauncherTest, FreshInstallRunsTheInstallerIntoTheInstallation) {
  d.remove();
  const Files files = release("a");
  publish(files);
  serverList(filesUrl() + "\n");
  const auto run = runLauncher();
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(starting(run.output, "box:").empty()) << run.output;
  EXPECT_EQ(starting(run.output, "label:").front(), "label: 正在检测版本... | ");
  EXPECT_EQ(server.hits("/r/marlInstall.exe"), 1);
  EXPECT_EQ(server.hits("/r/Tessel.exe"), 0) << "a fresh install fetches the installer alone";
  ASSERT_TRUE(waitForFile(d / "R", "done")) << "the installer writes its log where /LOG= says";
  EXPECT_TRUE(holds(files));
  const std::string started = readWholeFile(d / "installer-started.txt");
  EXPECT_NE(started.find("/SILENT"), std::string::npos) << started;
  EXPECT_NE(readWholeFile(d / "userdata.ini").find("spreadid=36772985"), std::string::npos);
  EXPECT_FALSE(isFile(clientRecord())) << "the client is not started by a fresh install";
}

TEST_F(LauncherTest, UpdateFetchesTheChangedFilesThenStartsTheClient) {
  install(release("a"));
  Files fresh = release("b");
  fresh["data/f7.pak"] = "data 7, patched";
  publish(fresh);
  serverList(filesUrl() + "\n");
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(starting(run.output, "box:").empty()) << run.output;
  EXPECT_TRUE(holds(fresh));
  EXPECT_EQ(server.hits("/r/marlInstall.exe"), 0);
  EXPECT_EQ(server.hits("/r/data/f0.pak"), 0) << "unchanged files are not fetched";
  const auto labels = starting(run.output, "label:");
  for (const char* expected : {"label: 正在下载资源 | （33%）", "label: 正在下载资源 | （66%）",
                               "label: 正在检测版本 | （5%）", "label: 正在检测版本 | （100%）"}) {
    EXPECT_NE(std::find(labels.begin(), labels.end(), expected), labels.end()) << expected << "\n" << run.output;
  }
  EXPECT_NE(run.output.find("创建成功"), std::string::npos);
  const std::string shortcut = platform::desktopFolder() + platform::kPathSeparator + platform::kShortcutFileName;
  EXPECT_TRUE(isFile(shortcut)) << shortcut;

  ASSERT_TRUE(waitForFile(clientRecord(), "command-line:"));
  const std::string record = readWholeFile(clientRecord());
  std::smatch match;
  // Wine shows a program path with blanks quoted in the child's command line; Windows as given.
  const std::string pattern = "\"?" + std::regex_replace(d.path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                              R"(Tessel\.exe"? (\d+)-(-?\d+))";
  ASSERT_TRUE(std::regex_search(record, match, std::regex(pattern))) << record;
  EXPECT_TRUE(clientAcceptsCommandLine(match[0].str()));
}

TEST_F(LauncherTest, UpToDateAsksTwoDocumentsCountsToAHundredAndStartsTheClient) {
  const Files files = release("a");
  install(files);
  publish(files);
  serverList(filesUrl() + "\n");
  server.clearLog();
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(server.requests().size(), 2u);
  std::vector<std::string> finishing;
  for (const std::string& line : starting(run.output, "label: 正在检测版本 | ")) finishing.push_back(line);
  ASSERT_EQ(finishing.size(), 20u) << run.output;
  EXPECT_EQ(finishing.front(), "label: 正在检测版本 | （5%）");
  EXPECT_EQ(finishing.back(), "label: 正在检测版本 | （100%）");
  EXPECT_TRUE(waitForFile(clientRecord(), "command-line:"));
}

TEST_F(LauncherTest, MoreThanFiftyMebibytesToFetchRunsTheInstallerInstead) {
  install(release("a"));
  Files fresh = release("a");
  fresh["data/big.pak"] = std::string((50u << 20) + 1, 'x');
  publish(fresh);
  serverList(filesUrl() + "\n");
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(server.hits("/r/data/big.pak"), 0);
  EXPECT_EQ(server.hits("/r/marlInstall.exe"), 1);
  ASSERT_TRUE(waitForFile(d / "R", "done"));
  EXPECT_TRUE(holds(fresh));
}

TEST_F(LauncherTest, FailuresEndWithTheirBoxAndNeverLeaveAFileHalfWritten) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* box;
    const char* failing;  // the file that must keep its old bytes; null: nothing may change
  };
  const std::vector<Case> cases = {
      {"no valid file list", [this] { site.write("r/tesselFiles.txt", "<html>maintenance</html>"); },
       "box: 提示 | 获取更新配置文件失败！请检查网络后重试！", nullptr},
      {"a file that keeps failing", [this] { server.on("/r/maps/sea reef.dat", Behaviour::status(500)); },
       "box: 系统错误 | 下载遇到问题，请检查网络后重试！", "maps/sea reef.dat"},
      {"a file that arrives wrong", [this] { server.on("/r/资源/角色.pak", Behaviour().withBody("角色 c")); },
       "box: 系统错误 | 下载遇到问题，请检查网络后重试！", "资源/角色.pak"},
      {"a transfer cut off", [this] { server.on("/r/data/f3.pak", Behaviour::resetMidBody()); },
       "box: 系统错误 | 下载遇到问题，请检查网络后重试！", "data/f3.pak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.forgetAll();
    install(release("a"));
    Files fresh = release("b");
    fresh["data/f3.pak"] = "data 3, patched";
    publish(fresh);
    serverList(filesUrl() + "\n");
    c.arrange();
    const Files before = installed();
    install(fresh);
    const Files after = installed();
    install(release("a"));
    platform::removeFile(d / "data/f3.pak");
    d.write("data/f3.pak", "data 3");

    const auto run = runLauncher();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(starting(run.output, "box:"), std::vector<std::string>{c.box}) << run.output;
    const Files now = installed();
    if (!c.failing) {
      EXPECT_EQ(now, before);
    } else {
      // Files are replaced one by one, each only once it arrived whole and as listed.
      ASSERT_EQ(now.size(), before.size());
      for (const auto& [path, digest] : now) {
        EXPECT_TRUE(digest == before.at(path) || digest == after.at(path)) << path;
      }
      EXPECT_EQ(now.at(c.failing), before.at(c.failing));
    }
    EXPECT_FALSE(isFile(clientRecord()));
  }
}

TEST_F(LauncherTest, VersionServerDownFallsBackToTheBuiltInFileServer) {
  const Files files = release("a");
  install(files);
  publish(files, kDefaultFiles);
  {
    // A port nobody listens on any more.
    HttpServer gone;
    setenv("BRANNOCK_VERSION_SERVER", "127.0.0.1:" + std::to_string(gone.port()));
  }
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(starting(run.output, "box:").empty()) << run.output;
  EXPECT_EQ(server.hits("/" + kDefaultFiles + "tesselFiles.txt"), 1);
  EXPECT_TRUE(waitForFile(clientRecord(), "command-line:"));
  EXPECT_EQ(readWholeFile(d / "updates.dat"), filesUrl(kDefaultFiles) + platform::kTextLineEnd);
}

TEST_F(LauncherTest, ASecondLauncherStepsAside) {
  install(release("a"));
  // The first launcher waits on a version server that never answers, its status in channel 1.
  auto silent = std::make_unique<HttpServer>();
  silent->on("/" + kVersionPath, Behaviour::silence());
  setenv("BRANNOCK_VERSION_SERVER", "127.0.0.1:" + std::to_string(silent->port()));
  std::thread first([this] { runLauncher(); });
  ChannelHub hub(channels);
  bool active = false;
  for (int i = 0; i < 600 && !active; ++i) {
    active = !hub.readChannel(ProcessRole::Launcher).empty();
    if (!active) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(active) << "the first launcher writes its status";
  const auto second = runLauncher();
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_TRUE(starting(second.output, "label:").empty()) << "no window: " << second.output;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(silent->requests().size(), 1u) << "only the first launcher asked";
  silent.reset();  // the first one's request fails now and its run ends
  first.join();
}

TEST_F(LauncherTest, ARunningClientMakesTheLauncherStepAside) {
  install(release("a"));
  setenv("BRANNOCK_CLIENT_STAY_MS", "15000");
  ASSERT_TRUE(platform::startProcess(d / "Tessel.exe" + " 1-1", ""));
  ChannelHub hub(channels);
  bool active = false;
  for (int i = 0; i < 600 && !active; ++i) {
    active = !hub.readChannel(ProcessRole::Client).empty();
    if (!active) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(active) << "the client writes its status";
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(starting(run.output, "label:").empty()) << run.output;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(hub.readChannel(ProcessRole::Client), "") << "the launcher empties the family's channels";
}

TEST_F(LauncherTest, WithoutTheSystemsMd5LibraryTheRunStopsBeforeAnyRequest) {
  if (std::string(platform::kExecutableSuffix) != ".exe") {
    GTEST_SKIP() << "only Windows loads its MD5 library by name at run time";
  }
  d.remove();
  publish(release("a"));
  serverList(filesUrl() + "\n");
  // Wine reads a program's own DLL overrides from the registry; an empty one disables the DLL.
  TempDir scratch;
  const std::string key = "HKCU\\Software\\Wine\\AppDefaults\\" + launcherName() + "\\DllOverrides";
  ASSERT_EQ(platform::runProcess({"reg", "add", key, "/v", "cryptdll", "/d", "", "/f"}, scratch / "reg.txt", 60000).exitCode, 0);
  const auto run = runLauncher();
  platform::runProcess({"reg", "delete", key, "/f"}, scratch / "reg.txt", 60000);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(starting(run.output, "box:"), std::vector<std::string>{"box: 提示 | 找不到cryptdll动态库"}) << run.output;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_NE(readWholeFile(d / "userdata.ini").find("spreadid=36772985"), std::string::npos)
      << "the installation directory and the user data come first";
}

}  // namespace
