// The update run from the driver to its last report, against a release served on 127.0.0.1, watched
// through a recording observer: no window, no message loop.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <memory>
#include <functional>
#include <chrono>
#include <thread>
#include <map>
#include <mutex>
#include <regex>

#include "manifest/manifest.h"
#include "platform/fs.h"
#include "platform/env.h"
#include "platform/process_info.h"
#include "platform/url.h"
#include "tests/support/http_server.h"
#include "tests/support/release_paths.h"
#include "tests/support/install_dir.h"
#include "tests/support/scoped_env.h"
#include "tests/support/update_run.h"
#include "update/run_log.h"
#include "update/update_run.h"
#include "files/fileutil.h"
#include "files/md5.h"

namespace {

using testing_support::HttpServer;
using testing_support::InstallDir;
using testing_support::JoinedWorkers;
using testing_support::loopbackServers;
using testing_support::publishList;
using testing_support::RecordingObserver;
using testing_support::TempDir;
using Behaviour = HttpServer::Behaviour;
using Sync = update::UpdateRun::FileListSync;

const std::string kDefaultFiles = "/pc-spread-version-update/files/default/";

class UpdateRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }

  UpdateRunTest()
      : server(site.path()),
        observer(std::make_shared<RecordingObserver>()),
        run(std::make_shared<update::UpdateRun>(observer, loopbackServers(server), workers.starter())) {}

  // The whole run, from the driver to its end.
  void runToEnd() {
    run->start();
    workers.joinAll();
  }

  std::string filesUrl(const std::string& name) const { return server.baseUrl() + "/" + name + "/"; }

  // Publishes `files` as a release on the file server folder `name`, and names that server (and
  // any others) in the version's server list.
  void publish(const std::string& name, const std::map<std::string, std::string>& files) {
    std::string folder = site.makeDirectory(name);
    for (const auto& [path, content] : files) {
      if (path != "marlInstall.exe") site.write(name + "/" + path, content);
    }
    // The list names the game's files; the installer and the list itself lie beside them.
    std::string list = publishList(folder);
    site.write(name + "/tesselFiles.txt", list);
    if (files.count("marlInstall.exe")) site.write(name + "/marlInstall.exe", files.at("marlInstall.exe"));
  }
  void serverList(const std::string& version, const std::string& text) {
    site.write(testing_support::serverListPath(version), text);
  }

  // A release of 30 files plus the client, and its installer.
  std::map<std::string, std::string> release(const std::string& flavour) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 30; ++i) files["data/f" + std::to_string(i) + ".pak"] = "data " + std::to_string(i);
    files["Tessel.exe"] = "client " + flavour;
    files["maps/sea reef.dat"] = "reef " + flavour;
    files["资源/角色.pak"] = "角色 " + flavour;
    files["VERSION"] = "3.6.0.0\n";
    files["marlInstall.exe"] = "installer";
    return files;
  }
  void install(const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) {
      if (path != "marlInstall.exe") d.write(path, content);
    }
  }

  InstallDir d;
  TempDir site;
  HttpServer server;
  JoinedWorkers workers;
  std::shared_ptr<RecordingObserver> observer;
  std::shared_ptr<update::UpdateRun> run;
};

TEST_F(UpdateRunTest, ServerListComesFromTheInstalledVersionsFolder) {
  struct Case {
    const char* versionFile;  // nullptr: no VERSION file
    const char* folder;
  } cases[] = {{nullptr, "3.6.0.0"}, {" 3.7.1.0\r\n", "3.7.1.0"}};
  for (const Case& c : cases) {
    std::filesystem::remove(std::filesystem::u8path(d / "VERSION"));
    if (c.versionFile) d.write("VERSION", c.versionFile);
    server.clearLog();
    static_cast<void>(run->checkVersion());
    ASSERT_FALSE(server.requests().empty());
    EXPECT_TRUE(std::regex_match(server.requests()[0].target,
                                 std::regex("/" + testing_support::serverListPath(c.folder) + R"(\?-?\d+)")))
        << server.requests()[0].target;
  }
}

TEST_F(UpdateRunTest, ServerListKeepsTheUrlLinesInOrder) {
  serverList("3.6.0.0", filesUrl("one") + "\r\nnot a url\n" + filesUrl("three") + "\n");
  publish("three", release("a"));
  EXPECT_TRUE(run->checkVersion());
  EXPECT_EQ(run->fileServers(), (std::vector<std::string>{filesUrl("one"), filesUrl("three")}));
  EXPECT_EQ(run->fileBaseUrl(), filesUrl("three"));
  EXPECT_TRUE(manifest::ModuleManifest(d / "tesselFiles.dat").isValid());
  EXPECT_EQ(server.hits("/one/tesselFiles.txt"), 1) << "the first server is tried first";
  const std::string fileListTarget = server.requests().back().target;
  EXPECT_TRUE(std::regex_match(fileListTarget, std::regex(R"(/three/tesselFiles\.txt\?time=\d{12}\?-?\d+)")))
      << fileListTarget;
}

TEST_F(UpdateRunTest, WithoutAServerListTheDefaultServerIsWritten) {
  server.on("/" + testing_support::serverListPath(), Behaviour::status(404, std::string("<html>gone</html>")));
  publish(kDefaultFiles.substr(1, kDefaultFiles.size() - 2), release("a"));
  EXPECT_TRUE(run->checkVersion());
  const std::string defaultUrl = server.baseUrl() + kDefaultFiles;
  EXPECT_EQ(run->fileServers(), std::vector<std::string>{defaultUrl});
  EXPECT_EQ(files::readWholeFile(d / "updates.dat"), defaultUrl + platform::kTextLineEnd);
  EXPECT_EQ(run->fileBaseUrl(), defaultUrl);
}

TEST_F(UpdateRunTest, AFailingServerPassesToTheNext) {
  HttpServer refused;
  std::string refusedUrl = refused.baseUrl() + "/x/";
  serverList("3.6.0.0", refusedUrl + "\n" + filesUrl("junk") + "\n" + filesUrl("good") + "\n");
  refused.on("/x/tesselFiles.txt", Behaviour::status(503));
  site.write("junk/tesselFiles.txt", "[\"not\", \"an object\"]");
  publish("good", release("a"));
  EXPECT_TRUE(run->checkVersion());
  EXPECT_EQ(run->fileBaseUrl(), filesUrl("good"));
  EXPECT_EQ(refused.hits("/x/tesselFiles.txt"), 1);
  EXPECT_EQ(server.hits("/junk/tesselFiles.txt"), 1);
}

// A transfer that fails before it connects must not carry its failure into the next one on the
// same connections: one dead mirror or one line that is no web address in front of a good server
// would otherwise fail every update.
TEST_F(UpdateRunTest, ServersThatFailBeforeConnectingPassToTheNext) {
  const std::string port = std::to_string(server.port());
  const char* const cases[] = {
      "ftp://127.0.0.1:PORT/r/",         // a scheme the launcher refuses
      "file:///r/",                      // a local file
      "htp://127.0.0.1:PORT/r/",         // a typo
      "http://127.0.0.1:99999/r/",       // a port out of range
      "http://no-such-host.invalid/r/",  // a name that does not resolve
  };
  install(release("old"));
  publish("good", release("new"));
  for (const char* early : cases) {
    std::string line = early;
    const std::size_t at = line.find("PORT");
    if (at != std::string::npos) line.replace(at, 4, port);
    serverList("3.6.0.0", line + "\n" + filesUrl("good") + "\n");
    install(release("old"));
    server.clearLog();
    observer = std::make_shared<RecordingObserver>();
    run = std::make_shared<update::UpdateRun>(observer, loopbackServers(server), workers.starter());
    runToEnd();
    EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"}) << line;
    EXPECT_TRUE(observer->boxes.empty()) << line;
    EXPECT_EQ(server.hits("/good/tesselFiles.txt"), 1) << line;
    EXPECT_EQ(files::readWholeFile(d / "Tessel.exe"), "client new") << line;
  }
}

TEST_F(UpdateRunTest, NoValidListAfterFivePassesIsAFailure) {
  serverList("3.6.0.0", filesUrl("a") + "\n" + filesUrl("b") + "\n");
  site.write("a/tesselFiles.txt", "<html>maintenance</html>");
  EXPECT_FALSE(run->checkVersion()) << "no valid list";
  EXPECT_EQ(files::readWholeFile(d / "tesselFiles.dat"), "<html>maintenance</html>") << "the last list tried is kept";
  EXPECT_EQ(server.hits("/a/tesselFiles.txt"), 5);
  EXPECT_EQ(server.hits("/b/tesselFiles.txt"), 5);
  EXPECT_EQ(run->fileBaseUrl(), filesUrl("b"));
}

TEST_F(UpdateRunTest, FreshInstallFetchesTheInstallerAndAsksToRunIt) {
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", release("a"));
  d.remove();
  runToEnd();
  EXPECT_EQ(observer->ends, std::vector<std::string>{"installer"});
  EXPECT_TRUE(observer->boxes.empty());
  EXPECT_EQ(files::readWholeFile(d / "marlInstall.exe"), "installer");
  EXPECT_TRUE(files::isFile(d / "updates.dat"));
  EXPECT_TRUE(files::isFile(d / "tesselFiles.dat")) << "a fresh install leaves the list copy";
  EXPECT_EQ(run->downloadTotal(), 1);
  EXPECT_EQ(run->downloadDone(), 1);
}

TEST_F(UpdateRunTest, TwentyNineFilesAreNoInstallation) {
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", release("a"));
  d.fill("data", 27);
  d.write(".hidden/x", "x");
  d.write("VERSION", "3.6.0.0\n");
  d.write("sub/y", "y");
  runToEnd();
  EXPECT_EQ(observer->ends, std::vector<std::string>{"installer"});
}

TEST_F(UpdateRunTest, AnUpToDateInstallationFinishesAtOnce) {
  auto files = release("a");
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", files);
  install(files);
  server.clearLog();
  runToEnd();
  EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"});
  EXPECT_TRUE(observer->boxes.empty());
  EXPECT_EQ(server.requests().size(), 2u) << "server list and file list, no file";
  EXPECT_FALSE(files::isFile(d / "tesselFiles.dat"));
}

TEST_F(UpdateRunTest, AnUpdateFetchesTheChangedFiles) {
  auto old = release("a");
  install(old);
  d.write("extra.txt", "kept");
  auto fresh = release("b");
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", fresh);
  runToEnd();
  EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"});
  EXPECT_TRUE(observer->boxes.empty());
  EXPECT_EQ(run->downloadTotal(), 3);
  EXPECT_EQ(run->downloadDone(), 3);
  // Three files: the bar follows their bytes together, never 100 during the run.
  testing_support::expectBarFollowsBytes(observer->texts, false);
  EXPECT_GT(testing_support::downloadShares(observer->texts).back(), 66) << "not a count of whole files";
  for (const char* path : {"Tessel.exe", "maps/sea reef.dat", "资源/角色.pak"}) {
    EXPECT_EQ(files::readWholeFile(d / path), fresh[path]) << path;
  }
  EXPECT_EQ(server.hits("/r/maps/sea%20reef.dat"), 1);
  EXPECT_EQ(files::readWholeFile(d / "extra.txt"), "kept");
  // Every request, lists and files alike, names the launcher, its version and its system.
  const std::regex agent(R"(Brannock/3\.6\.0\.0 \((Linux|Windows); (x86_64|x86)\))");
  for (const HttpServer::Request& request : server.requests())
    EXPECT_TRUE(std::regex_match(request.header("User-Agent"), agent)) << request.target << ": " << request.header("User-Agent");
  EXPECT_FALSE(files::isFile(d / "marlInstall.exe"));
}

TEST_F(UpdateRunTest, MoreThanFiftyMebibytesTakeTheInstaller) {
  auto old = release("a");
  install(old);
  auto fresh = release("b");
  fresh["big.pak"] = std::string(52428801 - 20, 'b');
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", fresh);
  runToEnd();
  EXPECT_EQ(observer->ends, std::vector<std::string>{"installer"});
  EXPECT_EQ(files::readWholeFile(d / "marlInstall.exe"), "installer");
  EXPECT_FALSE(files::isFile(d / "big.pak"));
  EXPECT_EQ(files::readWholeFile(d / "Tessel.exe"), old["Tessel.exe"]);
}

TEST_F(UpdateRunTest, AnUpdateWithoutAValidListEndsWithTheSynchronisationsBox) {
  install(release("a"));
  serverList("3.6.0.0", filesUrl("r") + "\n");
  site.write("r/tesselFiles.txt", "{broken");
  runToEnd();
  EXPECT_TRUE(observer->ends.empty());
  EXPECT_EQ(observer->boxes, std::vector<std::string>{"提示 | 获取更新配置文件失败！请检查网络后重试！"});
  EXPECT_EQ(server.hits("/r/Tessel.exe"), 0) << "nothing is fetched";
}

TEST_F(UpdateRunTest, AFreshInstallNeverFetchesAnInstallerFromAServerWithoutAValidList) {
  serverList("3.6.0.0", filesUrl("r") + "\n");
  site.write("r/tesselFiles.txt", "<html>maintenance</html>");
  site.write("r/marlInstall.exe", "not ours");
  runToEnd();
  EXPECT_EQ(observer->boxes, std::vector<std::string>{"提示 | 获取升级配置文件失败！请检查网络后重试！"});
  EXPECT_EQ(server.hits("/r/marlInstall.exe"), 0);
  EXPECT_FALSE(files::isFile(d / "marlInstall.exe"));
}

// A server that fails for now (down, busy) gets time to come back, with the label saying so; a
// final answer gets its passes at once. The pauses are bounded (update/backoff.h).
int retryLabels(const std::vector<std::string>& texts) {
  return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                        [](const std::string& text) { return text.rfind("正在重试连接...", 0) == 0; }));
}

TEST_F(UpdateRunTest, AServerDownForTwoSecondsCostsAFewSecondsNotTheStart) {
  for (const bool alsoVersionServer : {false, true}) {
    SCOPED_TRACE(alsoVersionServer ? "the only server, of versions and files" : "the file server");
    const std::string folder = alsoVersionServer ? "only" : "files";
    install(release("a"));
    publish(folder, release("b"));
    // The server is down: nothing listens at its port until it comes back.
    std::uint16_t port = 0;
    {
      HttpServer gone;
      port = gone.port();
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);
    serverList("3.6.0.0", "http://" + host + "/" + folder + "/\n");
    observer = std::make_shared<RecordingObserver>();
    run = std::make_shared<update::UpdateRun>(
        observer, alsoVersionServer ? update::ServerSettings{host, host} : loopbackServers(server), workers.starter());
    std::unique_ptr<HttpServer> back;
    std::thread comesBack([&] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      back = std::make_unique<HttpServer>(site.path(), port);
    });
    runToEnd();
    comesBack.join();
    EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"});
    EXPECT_TRUE(observer->boxes.empty());
    EXPECT_GE(retryLabels(observer->texts), 1);
    EXPECT_EQ(files::readWholeFile(d / "Tessel.exe"), "client b");
    const std::string log = files::readWholeFile(d / update::kRunLogName);
    EXPECT_NE(log.find(" end: the installation is up to date\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" waiting "), std::string::npos) << log;
  }
}

TEST_F(UpdateRunTest, ABusyServersRetryAfterIsWaitedFor) {
  struct Case {
    const char* folder;
    const char* path;
  } cases[] = {{"list", "/list/tesselFiles.txt"}, {"file", "/file/Tessel.exe"}};
  for (const auto& [folder, path] : cases) {
    install(release("a"));
    publish(folder, release("b"));
    serverList("3.6.0.0", filesUrl(folder) + "\n");
    server.forgetAll();
    server.clearLog();
    server.on(path, Behaviour::status(503).withHeader("Retry-After", "2").forFirst(2));
    observer = std::make_shared<RecordingObserver>();
    run = std::make_shared<update::UpdateRun>(observer, loopbackServers(server), workers.starter());
    const auto start = std::chrono::steady_clock::now();
    runToEnd();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3900))
        << path << ": two answers asked for 2 s each";
    EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"}) << path;
    EXPECT_EQ(server.hits(path), 3) << path;
    EXPECT_EQ(retryLabels(observer->texts), 2) << path;
    EXPECT_EQ(files::readWholeFile(d / "Tessel.exe"), "client b") << path;
  }
}

TEST_F(UpdateRunTest, PausesAreForServersThatFailForNow) {
  std::uint16_t closed = 0;
  {
    HttpServer gone;
    closed = gone.port();
  }
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int pauses;          // between the five passes
    std::string logged;  // a line of the run's log says which case it was
  } cases[] = {
      {"a server that never answers",
       [&] { serverList("3.6.0.0", "http://127.0.0.1:" + std::to_string(closed) + "/r/\n"); }, 4,
       "the file list: http://127.0.0.1:" + std::to_string(closed) + "/r/tesselFiles.txt -> Couldn't connect to server"},
      {"a server that keeps failing", [&] { server.on("/r/tesselFiles.txt", Behaviour::status(500)); }, 4,
       "the file list: " + filesUrl("r") + "tesselFiles.txt -> 500\n"},
      {"a list that is not there", [&] { server.on("/r/tesselFiles.txt", Behaviour::status(404)); }, 0,
       "the file list: " + filesUrl("r") + "tesselFiles.txt -> 404\n"},
      {"a list that is no list", [&] { site.write("r/tesselFiles.txt", "<html>maintenance</html>"); }, 0,
       "the file list of " + filesUrl("r") + " is not a valid list"},
  };
  for (const Case& c : cases) {
    install(release("a"));
    serverList("3.6.0.0", filesUrl("r") + "\n");
    server.forgetAll();
    c.arrange();
    observer = std::make_shared<RecordingObserver>();
    run = std::make_shared<update::UpdateRun>(observer, loopbackServers(server), workers.starter());
    runToEnd();
    EXPECT_EQ(observer->boxes, std::vector<std::string>{"提示 | 获取更新配置文件失败！请检查网络后重试！"}) << c.what;
    EXPECT_EQ(retryLabels(observer->texts), c.pauses) << c.what;
    const std::string log = files::readWholeFile(d / update::kRunLogName);
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find(" end: the box \"提示 | 获取更新配置文件失败！请检查网络后重试！\"\n"), std::string::npos) << log;
  }
}

TEST_F(UpdateRunTest, AFileThatKeepsFailingEndsWithTheDownloadBoxAndChangesNothing) {
  auto old = release("a");
  install(old);
  auto fresh = release("b");
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", fresh);
  server.on("/r/Tessel.exe", Behaviour::status(500));
  runToEnd();
  EXPECT_TRUE(observer->ends.empty());
  EXPECT_EQ(observer->boxes, std::vector<std::string>{"系统错误 | 下载遇到问题，请检查网络后重试！"});
  EXPECT_EQ(server.hits("/r/Tessel.exe"), 3) << "three attempts in all";
  EXPECT_EQ(files::readWholeFile(d / "Tessel.exe"), old["Tessel.exe"]);
  EXPECT_EQ(run->downloadDone(), 2) << "the others arrived";
}

TEST_F(UpdateRunTest, WrongBytesAreRetriedAndThenRefused) {
  auto old = release("a");
  install(old);
  auto fresh = release("b");
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", fresh);
  std::string wrong = fresh["Tessel.exe"];
  wrong[0] = 'X';
  server.on("/r/Tessel.exe", Behaviour().withBody(wrong));
  runToEnd();
  EXPECT_EQ(observer->boxes, std::vector<std::string>{"系统错误 | 下载遇到问题，请检查网络后重试！"});
  EXPECT_EQ(files::readWholeFile(d / "Tessel.exe"), old["Tessel.exe"]);
  // The box says little; the log says which file, from where, and why it was refused.
  const std::string log = files::readWholeFile(d / update::kRunLogName);
  EXPECT_NE(log.find(" Tessel.exe: " + filesUrl("r") + "Tessel.exe -> 200; refused: its MD5 is not the listed one\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" end: the box \"系统错误 | 下载遇到问题，请检查网络后重试！\"\n"), std::string::npos) << log;
}

TEST_F(UpdateRunTest, APassingFaultIsOvercomeByTheRetry) {
  install(release("a"));
  auto fresh = release("b");
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", fresh);
  server.on("/r/Tessel.exe", Behaviour().failingFirst(2));
  runToEnd();
  EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"});
  EXPECT_EQ(files::readWholeFile(d / "Tessel.exe"), fresh["Tessel.exe"]);
  EXPECT_EQ(server.hits("/r/Tessel.exe"), 3);
}

TEST_F(UpdateRunTest, ARunWithoutThreadsEndsWithABoxInsteadOfWaiting) {
  workers.refuse = true;
  runToEnd();
  EXPECT_EQ(observer->boxes, std::vector<std::string>{"提示 | 获取升级配置文件失败！请检查网络后重试！"});
  EXPECT_TRUE(observer->ends.empty());
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(UpdateRunTest, TheListComparedIsTheOneChecked) {
  // The copy the check left is spoilt before the synchronisation: the checked list is compared
  // all the same, and the copy goes.
  install(release("a"));
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", release("b"));
  std::optional<manifest::ModuleManifest> list = run->checkVersion();
  ASSERT_TRUE(list);
  d.write("tesselFiles.dat", "[]");
  EXPECT_EQ(run->syncFileList(*list), Sync::toFetch);
  EXPECT_FALSE(files::isFile(d / "tesselFiles.dat"));
}

TEST(DownloadPercentText, TheBarFollowsTheBytesOfAllItems) {
  struct Case {
    std::int32_t total, done;
    std::uint64_t received, expected;  // of all items together
    const char* shown;
  } cases[] = {
      {1, 0, 0, 0, "（0%）"},  // before anything is known: empty, never full
      {1, 0, 512, 2048, "（25%）"},
      {1, 0, 2047, 2048, "（99%）"},
      {1, 0, 2048, 2048, "（100%）"},
      {1, 0, 5000000000ull, 10000000000ull, "（50%）"},
      {1, 1, 0, 0, "（100%）"},  // an empty file that arrived
      {3, 0, 0, 0, "（0%）"},
      {3, 0, 10, 20, "（50%）"},  // bytes, not files
      {3, 1, 5, 400, "（1%）"},   // a small file done is a small share
      {3, 2, 20, 20, "（99%）"},  // every byte in, the last file not yet counted
      {3, 3, 20, 20, "（100%）"},
      {4, 2, 0, 0, "（50%）"},  // lengths unknown: whole files
      {4, 0, 30, 20, "（99%）"},  // more than announced
      {0, 0, 10, 20, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update::downloadPercentText(c.total, c.done, c.received, c.expected), c.shown)
        << c.total << " " << c.done << " " << c.received << "/" << c.expected;
  }
}

TEST(InstallerRule, FiftyMebibytesWithoutIndicesHalfTheSignedInstallerWithThem) {
  constexpr std::int64_t kMiB = 1 << 20;
  struct Case {
    std::int64_t travelling;
    bool indexed;
    std::int64_t installer;  // its signed length; 0: none
    bool takesInstaller;
  } cases[] = {
      {50 * kMiB, false, 0, false},  // no indices: the listed bytes against 50 MiB, exactly
      {50 * kMiB + 1, false, 0, true},
      {50 * kMiB + 1, false, 4096 * kMiB, true},  // a signed length alone changes nothing
      {50 * kMiB + 1, true, 0, true},             // nor indices without a signed length
      {100 * kMiB, true, 4096 * kMiB, false},     // a GiB release is not reinstalled for 100 MiB
      {2048 * kMiB, true, 4096 * kMiB, false},    // up to half the installer: the files
      {2048 * kMiB + 1, true, 4096 * kMiB, true},
      {30 * kMiB, true, 40 * kMiB, true},  // a small installer is taken below 50 MiB as well
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update::installerIsCheaper(c.travelling, c.indexed, c.installer), c.takesInstaller)
        << c.travelling << " " << c.indexed << " " << c.installer;
  }
}

TEST(ItemNames, MapToLocalPathRemoteNameAndDirectories) {
  InstallDir d;
  update::DownloadItem blanks{"sub dir/a b.txt", update::DownloadItem::pending, std::nullopt};
  EXPECT_EQ(update::localPathOf(blanks), d / "sub dir/a b.txt");
  update::DownloadItem backslashes{"maps\\sea\\reef.dat", update::DownloadItem::pending, std::nullopt};
  EXPECT_EQ(update::localPathOf(backslashes), d / "maps/sea/reef.dat");
  struct Case {
    const char* name;
    const char* remote;
  } cases[] = {
      {"sub dir/a b.txt", "sub%20dir/a%20b.txt"},
      {"maps\\sea\\reef.dat", "maps/sea/reef.dat"},
      {"a#b.pak", "a%23b.pak"},
      {"what?.pak", "what%3F.pak"},
      {"50%.pak", "50%25.pak"},
      {"literal%20.pak", "literal%2520.pak"},
      {"%41.pak", "%2541.pak"},
      {"a+b=c&d;e.pak", "a%2Bb%3Dc%26d%3Be.pak"},
      {"资源/角色.pak", "%E8%B5%84%E6%BA%90/%E8%A7%92%E8%89%B2.pak"},
      {"Keep-These_Ones.~1", "Keep-These_Ones.~1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update::remoteNameOf(update::DownloadItem{c.name, update::DownloadItem::pending, std::nullopt}), c.remote)
        << c.name;
  }
  EXPECT_EQ(blanks.name, "sub dir/a b.txt") << "the item itself is never changed";
  EXPECT_EQ(update::remoteBaseOf("http:\\\\files\\game\\"), "http://files/game/");

  update::ensureParentDirs("maps\\sea\\reef.dat");
  EXPECT_EQ(platform::fileKind(d / "maps/sea"), platform::FileKind::directory);
  update::ensureParentDirs("资源/子目录/地图 1.pak");
  EXPECT_EQ(platform::fileKind(d / "资源/子目录"), platform::FileKind::directory);
  update::ensureParentDirs("top.txt");  // only the installation directory's own path
  EXPECT_EQ(platform::fileKind(d.path()), platform::FileKind::directory);
}

class SyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }
  // The list as the version check hands it over: parsed from its copy, which stays until the
  // synchronisation.
  Sync sync(const std::string& json) {
    manifest::ModuleManifest list(d.write("tesselFiles.dat", json));
    EXPECT_TRUE(list.isValid()) << json;
    return run.syncFileList(list);
  }
  InstallDir d;
  update::UpdateRun run{std::make_shared<RecordingObserver>(), update::ServerSettings{}};
};

TEST_F(SyncTest, AtMostFiftyMebibytesComeFileByFile) {
  // Two missing files, listed at exactly 50 MiB together.
  EXPECT_EQ(sync(R"({"assets":{"a":{"len":52428000,"md5":"x"},"b":{"len":800,"md5":"y"}}})"), Sync::toFetch);
  EXPECT_EQ(run.downloadTotal(), 2);
  ASSERT_EQ(run.downloads().size(), 2u);
  for (const update::DownloadItem& item : run.downloads()) {
    EXPECT_EQ(item.status, update::DownloadItem::pending);
    ASSERT_TRUE(item.listed.has_value());
    EXPECT_EQ(item.listed->len, item.name == "a" ? 52428000 : 800);
  }
  EXPECT_FALSE(files::isFile(d / "tesselFiles.dat")) << "a valid list copy is deleted";
}

TEST_F(SyncTest, MoreTakesTheInstaller) {
  EXPECT_EQ(sync(R"({"assets":{"a":{"len":52428000,"md5":"x"},"b":{"len":801,"md5":"y"}}})"), Sync::toFetch);
  ASSERT_EQ(run.downloads().size(), 1u);
  EXPECT_EQ(run.downloads()[0].name, "marlInstall.exe");
  EXPECT_FALSE(run.downloads()[0].listed.has_value());
}

TEST_F(SyncTest, AnEmptyListedFileThatDiffersIsMadeThoughItAddsNoBytes) {
  d.write("same.txt", "abc");
  d.write("emptied", "bytes");
  d.write("empty already", "");
  EXPECT_EQ(sync(R"({"assets":{"same.txt":{"len":3,"md5":"900150983cd24fb0d6963f7d28e17f72"},
                               "emptied":{"len":0,"md5":"d41d8cd98f00b204e9800998ecf8427e"},
                               "missing":{"len":0,"md5":"d41d8cd98f00b204e9800998ecf8427e"},
                               "empty already":{"len":0,"md5":"d41d8cd98f00b204e9800998ecf8427e"}}})"),
            Sync::toFetch)
      << "listed lengths that add up to 0 still leave files to make";
  std::vector<std::string> names;
  for (const update::DownloadItem& item : run.downloads()) names.push_back(item.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"emptied", "missing"}));
}

TEST_F(SyncTest, NothingDifferingIsUpToDate) {
  d.write("same.txt", "abc");
  EXPECT_EQ(sync(R"({"assets":{"same.txt":{"len":3,"md5":"900150983cd24fb0d6963f7d28e17f72"}}})"), Sync::upToDate);
  EXPECT_TRUE(run.downloads().empty());
  EXPECT_EQ(run.downloadTotal(), 0);
}

TEST_F(SyncTest, AReadOnlyListCopyIsDeletedToo) {
  std::string copy = d.write("tesselFiles.dat", "{}");
  std::filesystem::permissions(std::filesystem::u8path(copy), std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
  manifest::ModuleManifest list(copy);
  EXPECT_EQ(run.syncFileList(list), Sync::upToDate);
  EXPECT_FALSE(files::isFile(copy));
}

TEST(ServerSettings, EnvironmentWinsOverTheBuiltInHosts) {
  testing_support::ScopedEnv version("BRANNOCK_VERSION_SERVER", "127.0.0.1:8080");
  testing_support::ScopedEnv file("BRANNOCK_FILE_SERVER", "");
  update::ServerSettings s = update::ServerSettings::fromEnvironment();
  EXPECT_EQ(s.versionPrefix(), "http://127.0.0.1:8080/pc-spread-version-update/version/");
  EXPECT_EQ(s.defaultFileServerUrl(), "http://files.ambergrove.example/pc-spread-version-update/files/default/");
  version.set("");
  EXPECT_EQ(update::ServerSettings::fromEnvironment().versionServer, "versions.ambergrove.example");
}

TEST(IsUrl, MeansALineThatStartsWithAScheme) {
  for (const char* url : {"http://files.example/a/", "https://x/", "ftp://x"}) EXPECT_TRUE(platform::isUrl(url)) << url;
  for (const char* text : {"", "not a url", "files.example/a/", "C:\\games\\", "/usr/share", "# comment"}) {
    EXPECT_FALSE(platform::isUrl(text)) << text;
  }
}

}  // namespace
