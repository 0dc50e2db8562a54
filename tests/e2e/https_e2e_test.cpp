// The launcher over HTTPS, end to end: the real executable, unattended, against the HTTPS servers
// on 127.0.0.1 that the suite's fixture runs with a CA made at test time. A release comes over
// TLS only from a server whose certificate chains to a trusted CA and names the host asked for;
// redirects to other hosts are followed, never from https down to plain http.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "files/fileutil.h"
#include "platform/env.h"
#include "platform/system_roots.h"
#include "tests/support/eventually.h"
#include "tests/support/launcher_fixture.h"
#include "tests/support/tls_servers.h"
#include "update/tls_trust.h"

namespace {

using testing_support::Files;
using testing_support::HttpServer;
using testing_support::linesStarting;
using testing_support::TlsServers;

// A fresh install without any valid file list.
const char* const kFreshListBox = "box: 提示 | 获取升级配置文件失败！请检查网络后重试！";

bool waitForFile(const std::string& path, const std::string& containing = {}) {
  return testing_support::eventually(
      [&] { return files::isFile(path) && files::readWholeFile(path).find(containing) != std::string::npos; });
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class HttpsLauncherTest : public testing_support::LauncherFixture {
 protected:
  void SetUp() override {
    std::string why;
    std::optional<TlsServers> found = TlsServers::fromEnvironment(&why);
    ASSERT_TRUE(found) << why;
    tls = *found;
    tls.serveNothing();
    tls.forgetRequests();
    setenv("BRANNOCK_CA_FILE", tls.caFile);
  }
  void TearDown() override {
    if (!tls.site.empty()) {
      tls.serveNothing();
      tls.forgetRequests();
    }
  }

  // The version server and the built-in file server.
  void useServers(const std::string& origin) {
    setenv("BRANNOCK_VERSION_SERVER", origin);
    setenv("BRANNOCK_FILE_SERVER", origin);
  }

  // What the fixture published, on every one of the HTTPS servers (and the plain one).
  void serveOverTls() { tls.serve(site.path()); }

  // `files` published in r/, the version server naming `fileServer`, every server over TLS and
  // the trusted one as the version server and the built-in file server.
  void serveRelease(const Files& files, const std::string& fileServer) {
    publish(files);
    serverList(fileServer + "\n");
    serveOverTls();
    useServers(tls.origin("trusted"));
  }

  // A run that took nothing: exit code 0, the one box of a fresh install without a file list,
  // no installer started and no file of the release in the installation.
  void expectRefused(const platform::ProcessResult& run, const Files& release) {
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(linesStarting(run.output, "box:"), std::vector<std::string>{kFreshListBox}) << run.output;
    EXPECT_FALSE(files::isFile(d / "R")) << "the installer must not run";
    for (const auto& [path, content] : release) EXPECT_FALSE(files::isFile(d / path)) << path;
  }

  TlsServers tls;
};

TEST_F(HttpsLauncherTest, AReleaseFetchedOverHttpsInstalls) {
  const Files files = sampleRelease("a");
  struct Case {
    const char* what;
    std::string folder;      // where the release is published
    std::string serverList;  // empty: the version server has none, the built-in file server is used
  } cases[] = {
      {"a file server of the server list", "r/", tls.origin("trusted") + "/r/"},
      {"the built-in file server", kDefaultFiles, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.remove();
    freshChannels();
    platform::removeFile(site / kServerListPath);
    publish(files, c.folder);
    if (!c.serverList.empty()) serverList(c.serverList + "\n");
    serveOverTls();
    tls.forgetRequests();
    useServers(tls.origin("trusted"));
    const auto run = runLauncher();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(linesStarting(run.output, "box:").empty()) << run.output;
    ASSERT_TRUE(waitForFile(d / "R", "done")) << run.output;
    EXPECT_TRUE(holds(files));
    const auto requests = tls.requests();
    EXPECT_TRUE(contains(requests, "trusted /" + kServerListPath)) << joined(requests);
    EXPECT_TRUE(contains(requests, "trusted /" + c.folder + "marlInstall.exe")) << joined(requests);
  }
}

TEST_F(HttpsLauncherTest, AnUpdateOverHttpsFetchesTheChangedFilesThenStartsTheClient) {
  install(sampleRelease("a"));
  Files fresh = sampleRelease("b");
  fresh["data/f7.pak"] = "data 7, patched";
  serveRelease(fresh, tls.origin("trusted") + "/r/");
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(linesStarting(run.output, "box:").empty()) << run.output;
  EXPECT_TRUE(holds(fresh));
  const auto requests = tls.requests();
  for (const char* changed : {"trusted /r/data/f7.pak", "trusted /r/maps/sea reef.dat", "trusted /r/资源/角色.pak"}) {
    EXPECT_TRUE(contains(requests, changed)) << changed << "\n" << joined(requests);
  }
  EXPECT_FALSE(contains(requests, "trusted /r/marlInstall.exe"));
  EXPECT_TRUE(waitForFile(clientRecord(), "command-line:"));
}

TEST_F(HttpsLauncherTest, ARedirectToAnotherHttpsHostIsFollowed) {
  d.remove();
  const Files files = sampleRelease("a");
  // localhost sends every file on to mirror.localhost, another host with a certificate of its own.
  serveRelease(files, tls.origin("trusted") + "/to-mirror/r/");
  const auto run = runLauncher();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(linesStarting(run.output, "box:").empty()) << run.output;
  ASSERT_TRUE(waitForFile(d / "R", "done")) << run.output;
  EXPECT_TRUE(holds(files));
  const auto requests = tls.requests();
  EXPECT_TRUE(contains(requests, "mirror /r/tesselFiles.txt")) << joined(requests);
  EXPECT_TRUE(contains(requests, "mirror /r/marlInstall.exe")) << joined(requests);
}

TEST_F(HttpsLauncherTest, ServersThatCantBeTrustedGiveNothing) {
  const Files files = sampleRelease("a");
  struct Case {
    const char* what;
    std::string server;      // the version server and the built-in file server
    std::string serverList;  // the file servers it names
    std::string caFile;      // BRANNOCK_CA_FILE
    // The requests the servers saw: none where the handshake failed.
    std::vector<std::string> requests;
  } cases[] = {
      {"a certificate of another CA", tls.origin("other-ca"), tls.origin("other-ca") + "/r/", tls.caFile, {}},
      {"a certificate for another host name",
       tls.origin("wrong-name"),
       tls.origin("wrong-name") + "/r/",
       tls.caFile,
       {}},
      // Nothing is trusted then, not even the system's store.
      {"a CA file that can't be read",
       tls.origin("trusted"),
       tls.origin("trusted") + "/r/",
       tls.caFile + ".missing",
       {}},
      // Every pass asks again; what matters is that the plain server never hears of it.
      {"a redirect from https to plain http",
       tls.origin("trusted"),
       tls.origin("trusted") + "/to-plain/r/",
       tls.caFile,
       {"trusted /" + kServerListPath, "trusted /to-plain/r/tesselFiles.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.remove();
    freshChannels();
    publish(files);
    serverList(c.serverList + "\n");
    serveOverTls();
    tls.forgetRequests();
    useServers(c.server);
    setenv("BRANNOCK_CA_FILE", c.caFile);
    const auto run = runLauncher();
    expectRefused(run, files);
    const auto seen = tls.requests();
    std::vector<std::string> distinct;
    for (const std::string& line : seen) {
      if (!contains(distinct, line)) distinct.push_back(line);
    }
    EXPECT_EQ(distinct, c.requests) << joined(seen);
  }
}

// The test CA is in no system store: without the CA file setting its servers are refused. Under
// wine the launcher checks against wine's roots itself, since wine's Schannel would accept any
// certificate.
TEST_F(HttpsLauncherTest, WithoutTheCaFileTheTestCaIsNotTrusted) {
  d.remove();
  const Files files = sampleRelease("a");
  serveRelease(files, tls.origin("trusted") + "/r/");
  setenv("BRANNOCK_CA_FILE", "");
  const auto run = runLauncher();
  expectRefused(run, files);
  EXPECT_EQ(tls.requests(), std::vector<std::string>{}) << "no request passes the handshake";
}

// The trust a transfer is given, in this process against the same servers: the roots the library
// checks chains against itself (as it does under wine) take the test CA's server only.
TEST(TransferTrust, OwnRootsAreCheckedByTheLibrary) {
  std::string why;
  const std::optional<TlsServers> tls = TlsServers::fromEnvironment(&why);
  ASSERT_TRUE(tls) << why;
  const bool underWine = platform::environmentVariable("BRANNOCK_TEST_UNDER_WINE") == "1";
  const std::string& systemRoots = platform::rootsForOwnCheck();
  EXPECT_EQ(!systemRoots.empty(), underWine) << "only wine's Schannel needs them";
  if (underWine) {
    EXPECT_NE(systemRoots.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  }
  const std::string testCa = files::readWholeFile(tls->caFile);
  ASSERT_NE(testCa.find("-----BEGIN CERTIFICATE-----"), std::string::npos);

  struct Case {
    const char* what;
    std::string server;
    std::string roots;
    bool accepted;
  } cases[] = {
      {"the system's roots and the test CA", "trusted", systemRoots + testCa, true},
      {"another CA's certificate", "other-ca", systemRoots + testCa, false},
      {"another host's certificate", "wrong-name", systemRoots + testCa, false},
      {"the system's roots alone", "trusted", systemRoots, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    const std::string url = tls->origin(c.server) + "/";
    ASSERT_TRUE(update::applyTransferTrust(curl, url, "", c.roots));
    auto discard = +[](char*, size_t size, size_t count, void*) { return size * count; };
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard), CURLE_OK);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (c.accepted) {
      EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
    } else {
      EXPECT_EQ(result, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(result);
    }
  }
}

// A setting without a scheme, and one with http://, ask the same server the same questions.
TEST_F(HttpsLauncherTest, PlainSettingsAskExactlyAsBefore) {
  const Files files = sampleRelease("a");
  install(files);
  publish(files, kDefaultFiles);
  const std::string hostAndPort = "127.0.0.1:" + std::to_string(server.port());
  // What a server sees of one request, the time stamps in queries left out.
  auto seen = [&] {
    std::vector<std::string> lines;
    for (const HttpServer::Request& request : server.requests()) {
      std::string line = request.method + " " + std::regex_replace(request.target, std::regex(R"(\?.*)"), "");
      for (const auto& [name, value] : request.headers) line += " | " + name + ": " + value;
      lines.push_back(line);
    }
    return lines;
  };
  std::vector<std::vector<std::string>> asked;
  for (const std::string& setting : {hostAndPort, "http://" + hostAndPort, "HTTP://" + hostAndPort + "/"}) {
    SCOPED_TRACE(setting);
    freshChannels();
    server.clearLog();
    useServers(setting);
    const auto run = runLauncher();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(linesStarting(run.output, "box:").empty()) << run.output;
    asked.push_back(seen());
  }
  ASSERT_FALSE(asked[0].empty());
  EXPECT_EQ(asked[1], asked[0]);
  EXPECT_EQ(asked[2], asked[0]);
}

}  // namespace
