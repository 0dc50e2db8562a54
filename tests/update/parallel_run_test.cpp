// The download list fetched a few files at a time: completion in any order, the bar's texts,
// the other servers of the list when the chosen one keeps failing a file, and an installer
// continued by the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "files/fileutil.h"
#include "files/md5.h"
#include "tests/support/fetch.h"
#include "tests/support/release_paths.h"
#include "tests/support/http_server.h"
#include "tests/support/install_dir.h"
#include "tests/support/scoped_env.h"
#include "tests/support/update_run.h"
#include "update/release_switch.h"
#include "update/run_log.h"
#include "update/update_run.h"

namespace {

using testing_support::HttpServer;
using testing_support::InstallDir;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Behaviour = HttpServer::Behaviour;

// Records the reports; at every text it also notes which of the watched files are installed.
class Observer : public testing_support::RecordingObserver {
 public:
  explicit Observer(const InstallDir& d) : m_d(d) {}

  void showTexts(const std::string& tip, const std::string& progress) override {
    RecordingObserver::showTexts(tip, progress);
    std::string present;
    for (const std::string& path : watched)
      present += files::readWholeFile(m_d / path).substr(0, 3) == "new" ? "+" : "-";
    std::lock_guard<std::mutex> lock(m_mutex);
    presentAtText.push_back(present);
  }

  std::vector<std::string> watched;
  std::vector<std::string> presentAtText;

 private:
  const InstallDir& m_d;
};

class ParallelRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }

  ParallelRunTest() : server(site.path()) {}

  std::shared_ptr<update::UpdateRun> newRun(std::shared_ptr<Observer> observer) {
    return std::make_shared<update::UpdateRun>(observer, testing_support::loopbackServers(server), workers.starter());
  }
  void runToEnd(update::UpdateRun& run) {
    run.start();
    workers.runAll();
  }

  std::string filesUrl(const std::string& folder) const { return server.baseUrl() + "/" + folder + "/"; }

  // The installed release: 30 files; `changed` of them differ in the release published under
  // each of `folders`, which the server list names in that order.
  std::vector<std::string> prepare(int changed, const std::vector<std::string>& folders) {
    std::vector<std::string> paths;
    for (int i = 0; i < 30; ++i) {
      const std::string path = "data/f" + std::to_string(i) + ".pak";
      d.write(path, "old " + std::to_string(i));
      if (i < changed) paths.push_back(path);
    }
    std::string list;
    for (const std::string& folder : folders) {
      for (int i = 0; i < 30; ++i) {
        site.write(folder + "/data/f" + std::to_string(i) + ".pak",
                   (i < changed ? "new " : "old ") + std::to_string(i));
      }
      site.write(folder + "/tesselFiles.txt", testing_support::publishList(site / folder));
      list += filesUrl(folder) + "\n";
    }
    site.write(testing_support::serverListPath(), list);
    return paths;
  }

  InstallDir d;
  TempDir site;
  HttpServer server;
  testing_support::InlineWorkers workers;
};

TEST(ParallelDownloads, TheSettingOverridesTheDefaultWithinBounds) {
  const int defaultCount = [] {
    ScopedEnv unset("BRANNOCK_PARALLEL_DOWNLOADS", "");
    return update::UpdateRun::parallelDownloads();
  }();
  EXPECT_GE(defaultCount, 4);
  EXPECT_LE(defaultCount, 8);
  struct Case {
    const char* setting;
    int count;  // 0: the default
  } cases[] = {{"1", 1}, {"8", 8}, {"16", 16}, {"0", 0}, {"17", 0}, {"-2", 0}, {"four", 0}, {"4x", 0}, {"999", 0}};
  for (const Case& c : cases) {
    ScopedEnv setting("BRANNOCK_PARALLEL_DOWNLOADS", c.setting);
    EXPECT_EQ(update::UpdateRun::parallelDownloads(), c.count ? c.count : defaultCount) << c.setting;
  }
}

// The first file of the list is held by its server; the others arrive meanwhile, and the bar
// counts them as they come, one share at a time, never 100 during the run.
TEST_F(ParallelRunTest, FilesArriveInAnyOrderAndTheBarOnlyMovesForward) {
  prepare(4, {"r"});
  auto observer = std::make_shared<Observer>(d);
  auto run = newRun(observer);
  std::optional<manifest::ModuleManifest> list = run->checkVersion();
  ASSERT_TRUE(list);
  ASSERT_EQ(run->syncFileList(*list), update::UpdateRun::FileListSync::toFetch);
  ASSERT_EQ(run->downloadTotal(), 4);
  const std::string held = run->downloads().front().name;
  observer->watched = {held};
  // Its first answer stalls after the head until the transfer gives up; the retry gets it.
  server.on("/r/" + held, Behaviour::stallAfterHeaders().forFirst(1));
  run->downloadThread();

  EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"});
  testing_support::expectBarFollowsBytes(observer->texts, false);
  // The held file's server failed for now: the label says so while the run waits to try again,
  // beside the share the bar had.
  const auto retrying = std::find_if(observer->texts.begin(), observer->texts.end(),
                                     [](const std::string& text) { return text.rfind("正在重试连接... | （", 0) == 0; });
  ASSERT_NE(retrying, observer->texts.end());
  ASSERT_NE(retrying + 1, observer->texts.end());
  EXPECT_EQ(retrying[1].substr(retrying[1].find('|')), retrying[0].substr(retrying[0].find('|')));
  EXPECT_EQ(observer->presentAtText.back(), "-") << "three files arrived while the first was held";
  EXPECT_EQ(server.hits("/r/" + held), 2);
  EXPECT_EQ(run->downloadDone(), 4);
  for (const update::DownloadItem& item : run->downloads()) {
    EXPECT_EQ(item.status, update::DownloadItem::done) << item.name;
    EXPECT_EQ(files::readWholeFile(d / item.name), "new " + item.name.substr(6, item.name.find('.') - 6)) << item.name;
  }
}

// Three files through a slow server: the bar steps with their bytes (not once a file), never
// back, never full before the last byte.
TEST_F(ParallelRunTest, TheBarFollowsTheBytesOfSeveralFiles) {
  const auto paths = prepare(3, {"r"});
  for (std::size_t i = 0; i < paths.size(); ++i) {
    site.write("r/" + paths[i], std::string(48 * 1024 * (i + 1), static_cast<char>('a' + i)));
    server.on("/r/" + paths[i], Behaviour::paced(8 * 1024, std::chrono::milliseconds(100)));
  }
  std::filesystem::remove(std::filesystem::u8path(site / "r/tesselFiles.txt"));
  site.write("r/tesselFiles.txt", testing_support::publishList(site / "r"));
  auto observer = std::make_shared<Observer>(d);
  auto run = newRun(observer);
  runToEnd(*run);
  EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"});
  testing_support::expectBarFollowsBytes(observer->texts, false);
  const std::vector<int> shares = testing_support::downloadShares(observer->texts);
  EXPECT_GE(shares.size(), 8u) << "a share for every few kilobytes, not one per file";
  for (std::size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(files::readWholeFile(d / paths[i]).size(), 48u * 1024 * (i + 1)) << paths[i];
}

// A first server that trickles a large file and a fast second one: once the transfer has stayed
// below the floor rate for its window, the file moves to the second server, which continues what
// arrived instead of starting over.
TEST_F(ParallelRunTest, ATricklingServerHandsTheFileOnToAFasterOne) {
  const auto paths = prepare(1, {"slow", "fast"});
  std::string big(5u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 9);
  for (const char* folder : {"slow", "fast"}) {
    site.write(std::string(folder) + "/" + paths[0], big);
    std::filesystem::remove(std::filesystem::u8path(site / (std::string(folder) + "/tesselFiles.txt")));
    site.write(std::string(folder) + "/tesselFiles.txt", testing_support::publishList(site / folder));
  }
  server.setRanges(HttpServer::Ranges::honoured);
  server.on("/slow/" + paths[0], Behaviour::paced(8 * 1024, std::chrono::milliseconds(1000)));
  auto observer = std::make_shared<Observer>(d);
  auto run = newRun(observer);
  runToEnd(*run);
  EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"});
  EXPECT_TRUE(testing_support::fileBytes(d / paths[0]) == big);
  EXPECT_EQ(server.hits("/slow/" + paths[0]), 1) << "given up, not tried again";
  EXPECT_EQ(server.hits("/fast/" + paths[0]), 1);
  for (const HttpServer::Request& request : server.requests()) {
    if (request.target.rfind("/fast/" + paths[0], 0) == 0) {
      EXPECT_FALSE(request.header("Range").empty()) << "what arrived from the slow server is kept";
    }
  }
  EXPECT_NE(files::readWholeFile(d / update::kRunLogName).find("slower than the floor rate"), std::string::npos);
}

// A failure of one file doesn't stop the others, and the end comes after all of them.
TEST_F(ParallelRunTest, AFileThatFailsEverywhereEndsWithTheBoxAfterTheOthers) {
  const auto paths = prepare(5, {"a", "b"});
  server.on("/a/" + paths[2], Behaviour::status(500));
  server.on("/b/" + paths[2], Behaviour::status(503));
  auto observer = std::make_shared<Observer>(d);
  auto run = newRun(observer);
  runToEnd(*run);
  EXPECT_TRUE(observer->ends.empty());
  EXPECT_EQ(observer->boxes, std::vector<std::string>{"系统错误 | 下载遇到问题，请检查网络后重试！"});
  EXPECT_EQ(run->downloadDone(), 4);
  EXPECT_EQ(server.hits("/a/" + paths[2]), 3) << "three attempts on the chosen server";
  EXPECT_EQ(server.hits("/b/" + paths[2]), 1) << "then one on each other server";
  // The four that arrived wait for the fifth: the release stays the old one, whole.
  for (const std::string& path : paths) EXPECT_EQ(files::readWholeFile(d / path).substr(0, 3), "old") << path;
}

TEST_F(ParallelRunTest, AFileTheChosenServerKeepsFailingComesFromTheNextServer) {
  const auto paths = prepare(3, {"a", "b", "c"});
  struct Case {
    const char* what;
    Behaviour onB;
    int hitsOnC;
  } cases[] = {
      {"the second server has it", Behaviour(), 0},
      {"the second fails too, the third has it", Behaviour::status(404), 1},
  };
  for (const Case& c : cases) {
    for (const std::string& path : paths) d.write(path, "old");
    server.forgetAll();
    server.clearLog();
    server.on("/a/" + paths[1], Behaviour::resetMidBody());
    server.on("/b/" + paths[1], c.onB);
    auto observer = std::make_shared<Observer>(d);
    auto run = newRun(observer);
    runToEnd(*run);
    EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"}) << c.what;
    EXPECT_EQ(run->fileBaseUrl(), filesUrl("a")) << c.what;
    EXPECT_EQ(server.hits("/a/" + paths[1]), 3) << c.what;
    EXPECT_EQ(server.hits("/b/" + paths[1]), 1) << c.what;
    EXPECT_EQ(server.hits("/c/" + paths[1]), c.hitsOnC) << c.what;
    EXPECT_EQ(server.hits("/b/" + paths[0]), 0) << c.what << ": the others come from the chosen server";
    EXPECT_EQ(files::readWholeFile(d / paths[1]), "new 1") << c.what;
  }
}

// Parts kept by earlier runs: of the files the list names, only one that this run continues stays
// (and is continued); the others go when the downloads start, also those of files this run doesn't
// fetch at all. A part of a file the list no longer names is no name this run could have made:
// it is left alone, as any other file of the player's.
TEST_F(ParallelRunTest, StalePartialsOfListedFilesGoAndAMatchingOneIsContinued) {
  server.setRanges(HttpServer::Ranges::honoured);
  auto pattern = [](std::size_t size, int seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
    return bytes;
  };
  // Large enough to be continued at all.
  const std::string big = pattern(std::size_t{5} << 20, 1);
  const std::string bigNow = pattern((std::size_t{5} << 20) + 100, 2);
  struct Case {
    const char* what;
    const std::string* listedNow;  // what the current list has as data/big.pak; null: not listed
    bool continued;
    bool stays;
  } cases[] = {
      {"a partial of an older list", &bigNow, false, false},
      {"a partial of a file no longer listed", nullptr, false, true},
      {"a partial of the file as listed now", &big, true, false},
  };
  // A file of a release arrives under its staged name, and so does its partial body.
  const std::string staged = update::stagedPathOf(d / "data/big.pak");
  const std::string part = update::partialPathOf(staged);
  const std::string description = update::resumeInfoPathOf(staged);
  const std::string partWithout = update::partialPathOf(d / "data/f5.pak");
  const std::string descriptionAlone = update::resumeInfoPathOf(d / "data/f7.pak");
  const std::string unlistedDescription = update::resumeInfoPathOf(d / "old/gone.pak");
  for (const Case& c : cases) {
    site.write("r/data/big.pak", big);
    const auto paths = prepare(1, {"r"});
    std::filesystem::remove(std::filesystem::u8path(d / "data/big.pak"));
    // The earlier run: broken off half-way through the file as the list had it then.
    update::ExpectedFile listedThen{static_cast<std::int64_t>(big.size()), files::getFileMd5(site / "r/data/big.pak")};
    update::DownloadRequest resumable;
    resumable.resumable = true;
    server.on("/r/data/big.pak", Behaviour::resetMidBody());
    ASSERT_FALSE(update::downloadFile(
        testing_support::Fetch(filesUrl("r"), "data/big.pak", staged).expecting(&listedThen).like(resumable)));
    server.forgetAll();
    ASSERT_TRUE(files::isFile(part)) << c.what;
    ASSERT_TRUE(files::isFile(description)) << c.what;
    d.write("data/.f5.pak.part", "no description: never continued");
    d.write("data/.f7.pak.part.resume", "5\n\n\"v\"\n");
    d.write("old/.gone.pak.part.resume", "5\n\n\"v\"\n");

    // The list as it is now.
    if (c.listedNow) {
      site.write("r/data/big.pak", *c.listedNow);
    } else {
      std::filesystem::remove(std::filesystem::u8path(site / "r/data/big.pak"));
    }
    std::filesystem::remove(std::filesystem::u8path(site / "r/tesselFiles.txt"));
    site.write("r/tesselFiles.txt", testing_support::publishList(site / "r"));
    server.clearLog();

    auto observer = std::make_shared<Observer>(d);
    auto run = newRun(observer);
    runToEnd(*run);
    EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"}) << c.what;
    EXPECT_EQ(files::readWholeFile(d / paths[0]), "new 0") << c.what;
    std::string range = "(not requested)";
    for (const auto& request : server.requests()) {
      if (request.target.find("big.pak") != std::string::npos) range = request.header("Range");
    }
    if (c.continued) {
      EXPECT_EQ(range, "bytes=" + std::to_string(big.size() / 2) + "-") << c.what;
    } else {
      EXPECT_EQ(range, c.listedNow ? "" : "(not requested)") << c.what;
    }
    if (c.listedNow) {
      EXPECT_EQ(files::getFileMd5(d / "data/big.pak"), files::getFileMd5(site / "r/data/big.pak")) << c.what;
    }
    for (const std::string& left : {partWithout, descriptionAlone}) {
      EXPECT_FALSE(files::isFile(left)) << c.what << ": " << left;
    }
    for (const std::string& left : {part, description}) {
      EXPECT_EQ(files::isFile(left), c.stays) << c.what << ": " << left;
      std::filesystem::remove(std::filesystem::u8path(left));
    }
    EXPECT_TRUE(files::isFile(unlistedDescription)) << c.what;
  }
}

// The sweep looks only at the part names of files this run could fetch. A release may list files
// named like parts; the player may keep a folder of their own (with parts of their own) linked
// into the installation, and links that lead back up the tree. None of it is removed, and neither
// the sweep nor the count of installed files walks through a link.
TEST_F(ParallelRunTest, TheSweepRemovesOnlyPartsOfFetchableFilesAndNeverGoesThroughALink) {
  const auto paths = prepare(1, {"r"});
  TempDir own;
  own.write("notes/.diary.txt.part", "the player's own part");
  own.write("notes/.diary.txt.part.resume", "5\n\n\"v\"\n");
  namespace fs = std::filesystem;
  std::error_code linked;
  fs::create_directory_symlink(fs::u8path(own / "notes"), fs::u8path(d / "data/notes"), linked);
  // Where links can't be made here (wine), the rest still holds.
  const bool haveLinks = !linked;
  for (const char* name : {"loop", ".loop", "data/up"}) {
    if (!haveLinks) break;
    fs::create_directory_symlink(fs::u8path(d.path()), fs::u8path(d / name), linked);
    ASSERT_FALSE(linked) << name << ": " << linked.message();
  }

  // The list as published, and two more files whose names look like parts.
  const std::vector<std::pair<std::string, std::string>> partLike = {{"data/.pak00.bin.part", "listed pack"},
                                                                     {"data/.cfg.part.resume", "5\n\n\"v\"\n"}};
  std::string list = R"({"assets":{)";
  for (int i = 0; i < 30; ++i) {
    const std::string path = "data/f" + std::to_string(i) + ".pak";
    list += "\"" + path + "\":{\"len\":" + std::to_string(files::readWholeFile(site / ("r/" + path)).size()) +
            ",\"md5\":\"" + files::getFileMd5(site / ("r/" + path)) + "\"},";
  }
  for (const auto& [path, content] : partLike) {
    site.write("r/" + path, content);
    d.write(path, content);
    list += "\"" + path + "\":{\"len\":" + std::to_string(content.size()) + ",\"md5\":\"" +
            files::getFileMd5(site / ("r/" + path)) + "\"},";
  }
  list.back() = '}';
  site.write("r/tesselFiles.txt", list + "}");
  d.write("data/.f9.pak.part", "a part of a listed file, without its description");

  auto observer = std::make_shared<Observer>(d);
  auto run = newRun(observer);
  // Bounded: a walk that followed the links back up the tree would never end.
  std::promise<void> ended;
  auto endedFuture = ended.get_future();
  std::thread runner([&] {
    runToEnd(*run);
    ended.set_value();
  });
  if (endedFuture.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    runner.detach();
    FAIL() << "the run did not end: a walk went round through the links";
  }
  runner.join();

  EXPECT_EQ(observer->ends, std::vector<std::string>{"finished"});
  EXPECT_EQ(files::readWholeFile(d / paths[0]), "new 0");
  for (const auto& [path, content] : partLike) EXPECT_EQ(files::readWholeFile(d / path), content) << path;
  EXPECT_EQ(files::readWholeFile(own / "notes/.diary.txt.part"), "the player's own part");
  EXPECT_TRUE(files::isFile(own / "notes/.diary.txt.part.resume"));
  EXPECT_FALSE(files::isFile(d / "data/.f9.pak.part"));
  if (!haveLinks) std::cout << "links untried: this system makes none here (" << linked.message() << ")\n";
  for (const char* name : {"loop", ".loop", "data/up", "data/notes"}) fs::remove(fs::u8path(d / name), linked);
}

// A fresh install whose installer broke off half-way: the next run asks only for the rest.
TEST_F(ParallelRunTest, AnInterruptedInstallerIsContinuedByTheNextRun) {
  server.setRanges(HttpServer::Ranges::honoured);
  std::string installer(512 * 1024, '\0');
  for (size_t i = 0; i < installer.size(); ++i) installer[i] = static_cast<char>(i * 7 % 251);
  prepare(0, {"r"});
  d.remove();
  site.write("r/marlInstall.exe", installer);
  server.on("/r/marlInstall.exe", Behaviour::resetMidBody());

  auto first = newRun(std::make_shared<Observer>(d));
  runToEnd(*first);
  EXPECT_EQ(server.hits("/r/marlInstall.exe"), 3);
  EXPECT_FALSE(files::isFile(d / "marlInstall.exe"));
  EXPECT_TRUE(files::isFile(d / ".marlInstall.exe.part")) << "the part that arrived is kept";
  EXPECT_LT(files::listAllFiles(d.path()).size(), 30u) << "and never counts as installed";
  first.reset();  // the next run is another launcher

  server.forgetAll();
  server.clearLog();
  auto observer = std::make_shared<Observer>(d);
  auto second = newRun(observer);
  runToEnd(*second);
  EXPECT_EQ(observer->ends, std::vector<std::string>{"installer"});
  EXPECT_EQ(files::getFileMd5(d / "marlInstall.exe"), files::getFileMd5(site / "r/marlInstall.exe"));
  std::string range;
  for (const auto& request : server.requests()) {
    if (request.target.find("marlInstall.exe") != std::string::npos) range = request.header("Range");
  }
  EXPECT_EQ(range, "bytes=" + std::to_string(installer.size() / 2) + "-");
  EXPECT_FALSE(files::isFile(d / ".marlInstall.exe.part"));
  EXPECT_FALSE(files::isFile(d / ".marlInstall.exe.part.resume"));
}

}  // namespace
