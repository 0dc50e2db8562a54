// The run from the driver to its last message, against a release served on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "app/main_dlg.h"
#include "manifest/manifest.h"
#include "platform/fs.h"
#include "platform/process_info.h"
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

// Both paths are URL paths with a leading slash, which the tests cut off to get a path below the
// site directory.
const std::string kVersionPath = "/pc-spread-version-update/version/";
const std::string kDefaultFiles = "/pc-spread-version-update/files/default/";

// How a run ended, instead of ending the test process.
struct RunEnded {};

// The update window of a run whose ends are observed: boxes are recorded, the end of the
// process unwinds the worker that reached it, and the first message ends the message loop.
class ObservedDlg : public CMainDlg {
 public:
  // Has to happen here, not in a base destructor: the workers call this class's overrides and use
  // its members, and destroying a thread that is still joinable ends the program.
  ~ObservedDlg() override { joinWorkers(); }

  // Runs the driver and the message loop until the run's first message or its end.
  void run() {
    // Set before the driver starts and cleared after the last worker is joined, so the pointer
    // holds for the whole run.
    g_mainDlg = this;
    startThread(&CMainDlg::updateDriverThread, m_driverThread);
    kit::MessageLoop::instance().Run();
    joinWorkers();
    g_mainDlg = nullptr;
  }

  kit::LRESULT HandleMessage(kit::UINT message, kit::WPARAM, kit::LPARAM) override {
    messages.push_back(message);
    kit::MessageLoop::instance().Quit();
    return 0;
  }

  std::vector<kit::UINT> messages;
  std::vector<std::string> boxes;
  // Written by a worker and read by the test, hence atomic.
  std::atomic<bool> ended{false};

 protected:
  void showBox(const std::string& text, const std::string& title) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    boxes.push_back(title + " | " + text);
  }
  // The exception is caught in startThread(), so this works on the threads started there; thrown
  // on another thread, it would pass that handler by.
  [[noreturn]] void endProcess() override { throw RunEnded{}; }
  void startThread(unsigned (*entry)(void*), std::thread::id& id) override {
    // Held until the identifier is stored: two threads may start workers at the same time, and
    // back() must still be the one added here.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_workers.emplace_back([this, entry] {
      try {
        entry(this);
      } catch (const RunEnded&) {
        ended = true;
        // An ended run sends no message, so without this Quit() the loop in run() would wait for
        // ever.
        kit::MessageLoop::instance().Quit();
      }
    });
    id = m_workers.back().get_id();
  }

 private:
  // A worker may still be starting the next one (the driver starts the download thread) when the
  // loop has ended: the list is taken under the lock, until no worker is left.
  void joinWorkers() {
    for (;;) {
      std::vector<std::thread> workers;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The threads are joined after the lock is released, since a worker that starts another
        // one needs it. One pass may take the driver, which starts the download thread while being
        // joined; the next pass takes that thread, and the last finds the list empty.
        workers.swap(m_workers);
      }
      if (workers.empty()) return;
      for (auto& t : workers) t.join();
    }
  }

  std::mutex m_mutex;
  std::vector<std::thread> m_workers;
};

std::string publishList(const std::string& release) {
  std::ostringstream out, err;
  // EXPECT rather than ASSERT, which can't be used in a function that returns a value. The tool's
  // error text goes into the failure message.
  EXPECT_EQ(runPublish({"build", release}, PublishIo{out, err, false}), 0) << err.str();
  return out.str();
}

class PipelineTest : public ::testing::Test {
 protected:
  // Loaded once before the first test of the suite.
  static void SetUpTestSuite() { ASSERT_TRUE(Md5Hasher::instance().load()); }

  // The version server and the file server are the same local server; the tests tell them apart by
  // path.
  PipelineTest() : server(site.path()) {
    dlg.m_servers.versionServer = "127.0.0.1:" + std::to_string(server.port());
    dlg.m_servers.fileServer = dlg.m_servers.versionServer;
  }

  std::string filesUrl(const std::string& name) const { return server.baseUrl() + "/" + name + "/"; }

  // Publishes `files` as a release on the file server folder `name`, and names that server (and
  // any others) in the version's server list.
  void publish(const std::string& name, const std::map<std::string, std::string>& files) {
    std::string folder = site.makeDirectory(name);
    // The installer is held back until the list has been built from the folder.
    for (const auto& [path, content] : files) {
      if (path != "marlInstall.exe") site.write(name + "/" + path, content);
    }
    // The list names the game's files; the installer and the list itself lie beside them.
    std::string list = publishList(folder);
    site.write(name + "/tesselFiles.txt", list);
    if (files.count("marlInstall.exe")) site.write(name + "/marlInstall.exe", files.at("marlInstall.exe"));
  }
  // publish() fills a file server folder only; the tests write the server list for a version with
  // this call.
  void serverList(const std::string& version, const std::string& text) {
    site.write(kVersionPath.substr(1) + version + "/updates.txt", text);
  }

  // A release of 30 files plus the client, and its installer.
  std::map<std::string, std::string> release(const std::string& flavour) {
    std::map<std::string, std::string> files;
    // These 30 files are the same in every flavour. Two releases of different flavours differ in
    // just three files: the client, the map and the one with the Chinese name.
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

  // The order matters: the server is built on the site's path, so the site comes first.
  // Destruction runs backwards, so the window joins its workers while the server and both
  // directories still exist.
  InstallDir d;
  TempDir site;
  HttpServer server;
  ObservedDlg dlg;
};

TEST_F(PipelineTest, ServerListComesFromTheInstalledVersionsFolder) {
  struct Case {
    const char* versionFile;  // nullptr: no VERSION file
    const char* folder;
  } cases[] = {{nullptr, "3.6.0.0"}, {" 3.7.1.0\r\n", "3.7.1.0"}};
  for (const Case& c : cases) {
    // Returns false without throwing when there is no file, as in the first case.
    std::filesystem::remove(std::filesystem::u8path(d / "VERSION"));
    if (c.versionFile) d.write("VERSION", c.versionFile);
    // Makes the first logged request the one of this case.
    server.clearLog();
    // No list is published, so the check can't succeed; what counts is the first request it makes.
    dlg.checkVersion();
    ASSERT_FALSE(server.requests().empty());
    EXPECT_TRUE(std::regex_match(server.requests()[0].target,
                                 std::regex(kVersionPath + c.folder + R"(/updates\.txt\?-?\d+)")))
        << server.requests()[0].target;
  }
}

TEST_F(PipelineTest, ServerListKeepsTheUrlLinesInOrder) {
  // Mixed line ends and a line that is no URL: the line is dropped, and the carriage return
  // doesn't end up in the first address.
  serverList("3.6.0.0", filesUrl("one") + "\r\nnot a url\n" + filesUrl("three") + "\n");
  publish("three", release("a"));
  EXPECT_EQ(dlg.checkVersion(), 0);
  EXPECT_EQ(dlg.m_fileServers, (std::vector<std::string>{filesUrl("one"), filesUrl("three")}));
  EXPECT_EQ(dlg.m_fileBaseUrl, filesUrl("three"));
  EXPECT_TRUE(ModuleManifest(d / "tesselFiles.dat").isValid());
  EXPECT_EQ(server.hits("/one/tesselFiles.txt"), 1) << "the first server is tried first";
  // The last request is the one that succeeded. Its query has a time of twelve digits and, after a
  // second question mark, a number that may be negative.
  const std::string fileListTarget = server.requests().back().target;
  EXPECT_TRUE(std::regex_match(fileListTarget, std::regex(R"(/three/tesselFiles\.txt\?time=\d{12}\?-?\d+)")))
      << fileListTarget;
}

TEST_F(PipelineTest, WithoutAServerListTheDefaultServerIsWritten) {
  // The error page has a body, which must not be read as a server list.
  server.on(kVersionPath + "3.6.0.0/updates.txt", Behaviour::status(404, std::string("<html>gone</html>")));
  // Cuts the slash at both ends: from position 1, two characters fewer than the whole.
  publish(kDefaultFiles.substr(1, kDefaultFiles.size() - 2), release("a"));
  EXPECT_EQ(dlg.checkVersion(), 0);
  const std::string defaultUrl = server.baseUrl() + kDefaultFiles;
  EXPECT_EQ(dlg.m_fileServers, std::vector<std::string>{defaultUrl});
  EXPECT_EQ(readWholeFile(d / "updates.dat"), defaultUrl + platform::kTextLineEnd);
  EXPECT_EQ(dlg.m_fileBaseUrl, defaultUrl);
}

TEST_F(PipelineTest, AFailingServerPassesToTheNext) {
  // A second server with its own port, so its hits are counted separately.
  HttpServer refused;
  std::string refusedUrl = refused.baseUrl() + "/x/";
  serverList("3.6.0.0", refusedUrl + "\n" + filesUrl("junk") + "\n" + filesUrl("good") + "\n");
  refused.on("/x/tesselFiles.txt", Behaviour::status(503));
  // Arrives without an HTTP error and is well-formed JSON, but not an object: the content has to
  // be checked too, not just the status.
  site.write("junk/tesselFiles.txt", "[\"not\", \"an object\"]");
  publish("good", release("a"));
  EXPECT_EQ(dlg.checkVersion(), 0);
  EXPECT_EQ(dlg.m_fileBaseUrl, filesUrl("good"));
  EXPECT_EQ(refused.hits("/x/tesselFiles.txt"), 1);
  EXPECT_EQ(server.hits("/junk/tesselFiles.txt"), 1);
}

// One server answers with a web page, the other has no list at all. Each is asked once per pass,
// ten requests together, and the base URL is left at the server tried last.
TEST_F(PipelineTest, NoValidListAfterFivePassesIsAFailure) {
  serverList("3.6.0.0", filesUrl("a") + "\n" + filesUrl("b") + "\n");
  site.write("a/tesselFiles.txt", "<html>maintenance</html>");
  EXPECT_EQ(dlg.checkVersion(), 1);
  EXPECT_EQ(server.hits("/a/tesselFiles.txt"), 5);
  EXPECT_EQ(server.hits("/b/tesselFiles.txt"), 5);
  EXPECT_EQ(dlg.m_fileBaseUrl, filesUrl("b"));
}

TEST_F(PipelineTest, FreshInstallFetchesTheInstallerAndAsksToRunIt) {
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", release("a"));
  // Removes the directory itself; the run has to create it again before the installer can be
  // stored there.
  d.remove();
  dlg.run();
  EXPECT_EQ(dlg.messages, std::vector<kit::UINT>{WM_RUN_INSTALLER});
  EXPECT_TRUE(dlg.boxes.empty());
  EXPECT_EQ(readWholeFile(d / "marlInstall.exe"), "installer");
  EXPECT_TRUE(isFile(d / "updates.dat"));
  EXPECT_TRUE(isFile(d / "tesselFiles.dat")) << "a fresh install leaves the list copy";
  // The installer is the one file counted, not the 34 files of the release.
  EXPECT_EQ(dlg.m_downloadTotal, 1);
  EXPECT_EQ(dlg.m_downloadDone, 1);
}

TEST_F(PipelineTest, TwentyNineFilesAreNoInstallation) {
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", release("a"));
  // With VERSION and sub/y, the 27 files asked for here make the 29 of the test's name; the file
  // in the hidden folder is not among them.
  d.fill("data", 27);
  d.write(".hidden/x", "x");
  d.write("VERSION", "3.6.0.0\n");
  d.write("sub/y", "y");
  dlg.run();
  EXPECT_EQ(dlg.messages, std::vector<kit::UINT>{WM_RUN_INSTALLER});
}

TEST_F(PipelineTest, AnUpToDateInstallationFinishesAtOnce) {
  auto files = release("a");
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", files);
  install(files);
  server.clearLog();
  dlg.run();
  EXPECT_EQ(dlg.messages, std::vector<kit::UINT>{WM_UPDATE_FINISHED});
  EXPECT_TRUE(dlg.boxes.empty());
  EXPECT_EQ(server.requests().size(), 2u) << "server list and file list, no file";
  // Unlike a fresh install, a finished update removes its copy of the list.
  EXPECT_FALSE(isFile(d / "tesselFiles.dat"));
}

TEST_F(PipelineTest, AnUpdateFetchesTheChangedFiles) {
  auto old = release("a");
  install(old);
  // Not in the release's list; an update must leave such a file alone.
  d.write("extra.txt", "kept");
  auto fresh = release("b");
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", fresh);
  dlg.run();
  EXPECT_EQ(dlg.messages, std::vector<kit::UINT>{WM_UPDATE_FINISHED});
  EXPECT_TRUE(dlg.boxes.empty());
  // The three files whose content names the flavour; the other 31 are equal and not fetched.
  EXPECT_EQ(dlg.m_downloadTotal, 3);
  EXPECT_EQ(dlg.m_downloadDone, 3);
  for (const char* path : {"Tessel.exe", "maps/sea reef.dat", "资源/角色.pak"}) {
    EXPECT_EQ(readWholeFile(d / path), fresh[path]) << path;
  }
  // The space in the path is percent-encoded in the request.
  EXPECT_EQ(server.hits("/r/maps/sea%20reef.dat"), 1);
  EXPECT_EQ(readWholeFile(d / "extra.txt"), "kept");
  EXPECT_FALSE(isFile(d / "marlInstall.exe"));
}

TEST_F(PipelineTest, MoreThanFiftyMebibytesTakeTheInstaller) {
  auto old = release("a");
  install(old);
  auto fresh = release("b");
  // The three changed files have 8, 6 and 8 bytes. With this one the update comes to 52428781 + 22
  // = 52428803 bytes, 3 over 50 MiB (52428800). The big file alone is below that, so it's the sum
  // that decides.
  fresh["big.pak"] = std::string(52428801 - 20, 'b');
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", fresh);
  dlg.run();
  EXPECT_EQ(dlg.messages, std::vector<kit::UINT>{WM_RUN_INSTALLER});
  EXPECT_EQ(readWholeFile(d / "marlInstall.exe"), "installer");
  EXPECT_FALSE(isFile(d / "big.pak"));
  // The update goes to the installer as a whole: not even the small changed files are replaced.
  EXPECT_EQ(readWholeFile(d / "Tessel.exe"), old["Tessel.exe"]);
}

TEST_F(PipelineTest, AnUpdateWithoutAValidListEndsWithTheSynchronisationsBox) {
  install(release("a"));
  serverList("3.6.0.0", filesUrl("r") + "\n");
  site.write("r/tesselFiles.txt", "{broken");
  dlg.run();
  EXPECT_TRUE(dlg.ended);
  EXPECT_TRUE(dlg.messages.empty());
  // With an installation in place, the failure shows up in the synchronisation. Its text differs
  // from the fresh install's in one word, 更新 against 升级, so the box tells which path was taken.
  EXPECT_EQ(dlg.boxes, std::vector<std::string>{"提示 | 获取更新配置文件失败！请检查网络后重试！"});
  EXPECT_EQ(server.hits("/r/Tessel.exe"), 0) << "nothing is fetched";
}

TEST_F(PipelineTest, AFreshInstallNeverFetchesAnInstallerFromAServerWithoutAValidList) {
  serverList("3.6.0.0", filesUrl("r") + "\n");
  site.write("r/tesselFiles.txt", "<html>maintenance</html>");
  // The installer can be fetched from this server, so zero hits show that the run chose not to ask
  // for it.
  site.write("r/marlInstall.exe", "not ours");
  dlg.run();
  EXPECT_TRUE(dlg.ended);
  EXPECT_EQ(dlg.boxes, std::vector<std::string>{"提示 | 获取升级配置文件失败！请检查网络后重试！"});
  EXPECT_EQ(server.hits("/r/marlInstall.exe"), 0);
  EXPECT_FALSE(isFile(d / "marlInstall.exe"));
}

TEST_F(PipelineTest, AFileThatKeepsFailingEndsWithTheDownloadBoxAndChangesNothing) {
  auto old = release("a");
  install(old);
  auto fresh = release("b");
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", fresh);
  // Just one of the three changed files fails. The run still attempts the others, then ends with
  // the box instead of the finished message.
  server.on("/r/Tessel.exe", Behaviour::status(500));
  dlg.run();
  EXPECT_TRUE(dlg.ended);
  EXPECT_TRUE(dlg.messages.empty());
  EXPECT_EQ(dlg.boxes, std::vector<std::string>{"系统错误 | 下载遇到问题，请检查网络后重试！"});
  EXPECT_EQ(server.hits("/r/Tessel.exe"), 3) << "three attempts in all";
  EXPECT_EQ(readWholeFile(d / "Tessel.exe"), old["Tessel.exe"]);
  EXPECT_EQ(dlg.m_downloadDone, 2) << "the others arrived";
}

TEST_F(PipelineTest, WrongBytesAreRetriedAndThenRefused) {
  auto old = release("a");
  install(old);
  auto fresh = release("b");
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", fresh);
  std::string wrong = fresh["Tessel.exe"];
  // The length stays the same, so a comparison of sizes would accept this body; the content has to
  // be checked.
  wrong[0] = 'X';
  server.on("/r/Tessel.exe", Behaviour().withBody(wrong));
  dlg.run();
  EXPECT_EQ(dlg.boxes, std::vector<std::string>{"系统错误 | 下载遇到问题，请检查网络后重试！"});
  EXPECT_EQ(readWholeFile(d / "Tessel.exe"), old["Tessel.exe"]);
}

TEST_F(PipelineTest, APassingFaultIsOvercomeByTheRetry) {
  install(release("a"));
  auto fresh = release("b");
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", fresh);
  // Two failures and a success use up exactly the three attempts that a file gets.
  server.on("/r/Tessel.exe", Behaviour().failingFirst(2));
  dlg.run();
  EXPECT_EQ(dlg.messages, std::vector<kit::UINT>{WM_UPDATE_FINISHED});
  EXPECT_EQ(readWholeFile(d / "Tessel.exe"), fresh["Tessel.exe"]);
  EXPECT_EQ(server.hits("/r/Tessel.exe"), 3);
}

TEST(ChannelNotification, ReachesTheAttachedWindowOnItsThread) {
  // The process id in the name keeps test processes that run at the same time apart.
  ChannelHub hub("_notify_" + std::to_string(platform::currentProcessId()));
  ObservedDlg window;
  window.attachToChannel(hub);
  std::thread tick([&] { hub.notifyWindow(); });  // as a heartbeat tick does
  // Returns once HandleMessage() has recorded the notification and stopped the loop.
  kit::MessageLoop::instance().Run();
  tick.join();
  EXPECT_EQ(window.messages, std::vector<kit::UINT>{WM_CHANNEL_NOTIFY});
  // The window is destroyed before the hub, which was declared first, so the hub must let go of it
  // here.
  hub.setWindow(nullptr);
}

TEST_F(PipelineTest, AnInvalidListAfterAValidCheckIsFailureB) {
  // The check sees a valid list; the copy it left is spoilt before the synchronisation reads it.
  install(release("a"));
  // The plain class, without the recording overrides: both steps are called directly on this
  // thread and judged by their return values.
  CMainDlg plain;
  plain.m_servers = dlg.m_servers;
  serverList("3.6.0.0", filesUrl("r") + "\n");
  publish("r", release("a"));
  ASSERT_EQ(plain.checkVersion(), 0);
  // Valid JSON but an array, which is not a valid list.
  d.write("tesselFiles.dat", "[]");
  EXPECT_EQ(plain.syncFileList(), -1);
}

}  // namespace
