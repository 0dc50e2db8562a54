// The launcher program end to end: the real executable, unattended, against a release served on
// 127.0.0.1, with the installer and client stand-ins, in a private installation, desktop and
// channel namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "ipc/handoff.h"
#include "ipc/hub.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "tests/support/eventually.h"
#include "tests/support/launcher_fixture.h"
#include "files/fileutil.h"

namespace {

using testing_support::builtProgram;
using testing_support::fileBytes;
using testing_support::Files;
using testing_support::HttpServer;
using testing_support::launcherName;
using testing_support::linesStarting;
using testing_support::TempDir;
using Behaviour = HttpServer::Behaviour;

// Waits for a file another process writes.
bool waitForFile(const std::string& path, const std::string& containing = {}) {
  // With the default empty text, find("") returns 0, so the file's existence is enough. Callers
  // about to read the contents pass a marker, because a file can be seen before its writer has
  // finished it.
  return testing_support::eventually(
      [&] { return files::isFile(path) && files::readWholeFile(path).find(containing) != std::string::npos; });
}

class LauncherTest : public testing_support::LauncherFixture {
 protected:
  static Files release(const std::string& flavour) { return sampleRelease(flavour); }
};

// Removing the whole directory is what makes this a fresh install: the launcher has to create it,
// fetch the one installer and run it there.
TEST_F(LauncherTest, FreshInstallRunsTheInstallerIntoTheInstallation) {
  d.remove();
  const Files files = release("a");
  publish(files);
  serverList(filesUrl() + "\n");
  const auto run = runLauncher();
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(linesStarting(run.output, "box:").empty()) << run.output;
  const auto labels = linesStarting(run.output, "label:");
  ASSERT_FALSE(labels.empty()) << run.output;
  EXPECT_EQ(labels.front(), "label: 正在检测版本... | ");
  EXPECT_EQ(server.hits("/r/marlInstall.exe"), 1);
  EXPECT_EQ(server.hits("/r/Tessel.exe"), 0) << "a fresh install fetches the installer alone";
  // The installer is a process of its own, so the launcher's exit does not prove that the files
  // are in place. Comparing them before the log says "done" would be a race.
  ASSERT_TRUE(waitForFile(d / "R", "done")) << "the installer writes its log where /LOG= says";
  EXPECT_TRUE(holds(files));
  const std::string started = files::readWholeFile(d / "installer-started.txt");
  EXPECT_NE(started.find("/SILENT"), std::string::npos) << started;
  EXPECT_NE(files::readWholeFile(d / "userdata.ini").find("spreadid=36772985"), std::string::npos);
  EXPECT_FALSE(files::isFile(clientRecord())) << "the client is not started by a fresh install";
}

// Starts from release "a" on disk and serves "b" with one more changed file, so that only the
// differences are fetched, each straight from the file server and without the installer.
TEST_F(LauncherTest, UpdateFetchesTheChangedFilesThenStartsTheClient) {
  install(release("a"));
  Files fresh = release("b");
  fresh["data/f7.pak"] = "data 7, patched";
  publish(fresh);
  serverList(filesUrl() + "\n");
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(linesStarting(run.output, "box:").empty()) << run.output;
  EXPECT_TRUE(holds(fresh));
  EXPECT_EQ(server.hits("/r/marlInstall.exe"), 0);
  EXPECT_EQ(server.hits("/r/data/f0.pak"), 0) << "unchanged files are not fetched";
  const auto labels = linesStarting(run.output, "label:");
  // The bar follows the bytes of the three files, then the finishing count-up takes it to 100.
  for (const char* expected : {"label: 正在下载资源 | （0%）", "label: 正在检测版本 | （5%）", "label: 正在检测版本 | （100%）"}) {
    // Only the presence of a label is checked, not its position or how often it comes, because the
    // percentages in between depend on how the bytes arrive.
    EXPECT_NE(std::find(labels.begin(), labels.end(), expected), labels.end()) << expected << "\n" << run.output;
  }
  EXPECT_NE(run.output.find("创建成功"), std::string::npos);
  const std::string shortcut = platform::desktopFolder() + platform::kPathSeparator + platform::kShortcutFileName;
  EXPECT_TRUE(files::isFile(shortcut)) << shortcut;

  // The client writes its record after the launcher has let go of it. Waiting for the
  // "command-line:" text keeps the next line from reading a file that exists but is still empty.
  ASSERT_TRUE(waitForFile(clientRecord(), "command-line:"));
  const std::string record = files::readWholeFile(clientRecord());
  std::smatch match;
  // Wine shows a program path with blanks quoted in the child's command line; Windows as given.
  const std::string pattern = "\"?" + std::regex_replace(d.path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                              R"(Tessel\.exe"? (\d+)-(-?\d+))";
  // The installation path goes into the pattern literally, so its special characters are escaped
  // first: "/tmp/a.b/" becomes "/tmp/a\.b/". The second number may be negative, so both
  // "Tessel.exe 12-345" and "Tessel.exe 12--345" match.
  ASSERT_TRUE(std::regex_search(record, match, std::regex(pattern))) << record;
  // The matched text goes through the client's own check, so the launcher's way of writing the
  // stamp and the client's way of reading it can't drift apart.
  EXPECT_TRUE(ipc::clientAcceptsCommandLine(match[0].str()));
}

TEST_F(LauncherTest, UpToDateAsksTwoDocumentsCountsToAHundredAndStartsTheClient) {
  const Files files = release("a");
  install(files);
  publish(files);
  serverList(filesUrl() + "\n");
  server.clearLog();
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  // The server list and the file list are the two requests. A third would mean that a file was
  // fetched although nothing differs.
  EXPECT_EQ(server.requests().size(), 2u);
  std::vector<std::string> finishing;
  for (const std::string& line : linesStarting(run.output, "label: 正在检测版本 | ")) finishing.push_back(line);
  // The count-up goes in steps of 5, from 5 to 100, which makes 20 labels. The prefix with " | "
  // leaves out the first label, whose text has dots before the bar.
  ASSERT_EQ(finishing.size(), 20u) << run.output;
  EXPECT_EQ(finishing.front(), "label: 正在检测版本 | （5%）");
  EXPECT_EQ(finishing.back(), "label: 正在检测版本 | （100%）");
  EXPECT_TRUE(waitForFile(clientRecord(), "command-line:"));
}

// Everything but the big file is already installed, so the amount to fetch is exactly 50 * 1048576
// + 1 = 52428801 bytes, one more than fifty mebibytes.
TEST_F(LauncherTest, MoreThanFiftyMebibytesToFetchRunsTheInstallerInstead) {
  install(release("a"));
  Files fresh = release("a");
  fresh["data/big.pak"] = std::string((50u << 20) + 1, 'x');
  publish(fresh);
  serverList(filesUrl() + "\n");
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  // No request for the big file shows that the choice is made from the file list, before any
  // download starts. The file still arrives, by way of the installer.
  EXPECT_EQ(server.hits("/r/data/big.pak"), 0);
  EXPECT_EQ(server.hits("/r/marlInstall.exe"), 1);
  ASSERT_TRUE(waitForFile(d / "R", "done"));
  EXPECT_TRUE(holds(fresh));
}

TEST_F(LauncherTest, VersionServerDownFallsBackToTheBuiltInFileServer) {
  const Files files = release("a");
  install(files);
  // The release is published under the built-in path and no server list is set up, so the launcher
  // can find it only by falling back.
  publish(files, kDefaultFiles);
  {
    // A port nobody listens on any more.
    HttpServer gone;
    // The port is read while the server lives. The server is gone at the end of this block, before
    // the launcher starts and inherits the variable.
    setenv("BRANNOCK_VERSION_SERVER", "127.0.0.1:" + std::to_string(gone.port()));
  }
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(linesStarting(run.output, "box:").empty()) << run.output;
  EXPECT_EQ(server.hits("/" + kDefaultFiles + "tesselFiles.txt"), 1);
  EXPECT_TRUE(waitForFile(clientRecord(), "command-line:"));
  // The file keeps the address that was really used, here the built-in one, as a single line with
  // the platform's line end.
  EXPECT_EQ(files::readWholeFile(d / "updates.dat"), filesUrl(kDefaultFiles) + platform::kTextLineEnd);
}

TEST_F(LauncherTest, ASecondLauncherStepsAside) {
  install(release("a"));
  // The first launcher waits on a version server that never answers, its status in channel 1.
  auto silent = std::make_unique<HttpServer>();
  silent->on("/" + kServerListPath, Behaviour::silence());
  setenv("BRANNOCK_VERSION_SERVER", "127.0.0.1:" + std::to_string(silent->port()));
  // runLauncher returns only when the program has ended, so the first run needs its own thread to
  // overlap with the second.
  std::thread first([this] { runLauncher(); });
  ipc::ChannelHub hub(channels);
  const bool active = testing_support::eventually([&] { return !hub.readChannel(ipc::ProcessRole::Launcher).empty(); });
  // Not an ASSERT: returning here would destroy a thread that is still joinable, which terminates
  // the whole test program.
  EXPECT_TRUE(active) << "the first launcher writes its status";
  const auto second = runLauncher();
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_TRUE(linesStarting(second.output, "label:").empty()) << "no window: " << second.output;
  EXPECT_TRUE(server.requests().empty());
  // The first launcher writes its status before it asks; on a slow start (wine) its request may
  // come after the second one has already stepped aside.
  EXPECT_TRUE(testing_support::eventually([&] { return !silent->requests().empty(); }));
  EXPECT_EQ(silent->requests().size(), 1u) << "only the first launcher asked";
  silent.reset();  // the first one's request fails now and its run ends
  first.join();
}

TEST_F(LauncherTest, ARunningClientMakesTheLauncherStepAside) {
  install(release("a"));
  // Set before the client starts so that it inherits the value and is still running when the
  // launcher looks for it.
  setenv("BRANNOCK_CLIENT_STAY_MS", "15000");
  // Both numbers of the stamp are non-zero, as a command line must have them for the client to
  // accept it.
  ASSERT_TRUE(platform::startProcess(d / "Tessel.exe" + " 1-1", ""));
  ipc::ChannelHub hub(channels);
  const bool active = testing_support::eventually([&] { return !hub.readChannel(ipc::ProcessRole::Client).empty(); });
  ASSERT_TRUE(active) << "the client writes its status";
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(linesStarting(run.output, "label:").empty()) << run.output;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(hub.readChannel(ipc::ProcessRole::Client), "") << "the launcher empties the family's channels";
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
  // The key carries the launcher's own file name, so the override does not reach the other
  // programs the test starts, "reg" among them.
  const std::string key = "HKCU\\Software\\Wine\\AppDefaults\\" + launcherName() + "\\DllOverrides";
  ASSERT_EQ(
      platform::runProcess({"reg", "add", key, "/v", "cryptdll", "/d", "", "/f"}, scratch / "reg.txt", 60000).exitCode,
      0);
  const auto run = runLauncher();
  // The override is removed before the results are checked, so that later tests running the same
  // launcher find the library again.
  platform::runProcess({"reg", "delete", key, "/f"}, scratch / "reg.txt", 60000);
  EXPECT_EQ(run.exitCode, 0);
  // Comparing the whole list also proves that there was exactly one box.
  EXPECT_EQ(linesStarting(run.output, "box:"), std::vector<std::string>{"box: 提示 | 找不到cryptdll动态库"})
      << run.output;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_NE(files::readWholeFile(d / "userdata.ini").find("spreadid=36772985"), std::string::npos)
      << "the installation directory and the user data come first";
}

}  // namespace
