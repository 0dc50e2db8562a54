#define CURL_DISABLE_DEPRECATION
#include "update/download.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <regex>

#include "platform/fs.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "files/fileutil.h"
#include "files/md5.h"

namespace {

using testing_support::HttpServer;
using testing_support::TempDir;
using Behaviour = HttpServer::Behaviour;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }

  DownloadTest() : server(site.path()) {}

  // The installed file a download must never leave half-written.
  std::string installed() { return local.write("game.pak", "installed bytes"); }
  void expectUntouched(const std::string& path) {
    EXPECT_EQ(files::readWholeFile(path), "installed bytes");
    EXPECT_FALSE(files::isFile(update::partialPathOf(path))) << "no partial file is left behind";
  }

  TempDir site, local;
  HttpServer server;
};

TEST(DownloadAddress, JoinsBaseNameAndTimeStamp) {
  struct Case {
    const char* base;
    const char* name;
    std::int64_t now;
    const char* address;
  } cases[] = {
      {"http://h/files", "a.txt", 1700000000, "http://h/files/a.txt?1700000000"},
      {"http://h/files/", "a.txt", 1700000000, "http://h/files/a.txt?1700000000"},
      {"http://h/f/", "tesselFiles.txt?time=202612151307", 7, "http://h/f/tesselFiles.txt?time=202612151307?7"},
      {"http://h/f/", "sub%20dir/a%20b.txt", 7, "http://h/f/sub%20dir/a%20b.txt?7"},
      {"", "a.txt", 7, "a.txt?7"},
      // The stamp is the time truncated to 32 bits and written signed.
      {"http://h/", "a", 2147483648LL, "http://h/a?-2147483648"},
  };
  for (const Case& c : cases) EXPECT_EQ(update::downloadAddress(c.base, c.name, c.now), c.address) << c.base << c.name;
}

TEST(DownloadAddress, PartialFileIsAHiddenSibling) {
  std::string sep(1, platform::kPathSeparator);
  EXPECT_EQ(update::partialPathOf("D" + sep + "maps" + sep + "a.pak"), "D" + sep + "maps" + sep + ".a.pak.part");
  EXPECT_EQ(update::partialPathOf("a.pak"), ".a.pak.part");
}

TEST_F(DownloadTest, FetchesTheBodyAndTellsTheLength) {
  site.write("files/资源/地图 1.pak", "map bytes");
  std::string target = local / "map.pak";
  std::int64_t length = 0;
  ASSERT_EQ(update::downloadFile(server.url("/files"), "%E8%B5%84%E6%BA%90/%E5%9C%B0%E5%9B%BE%201.pak", target, nullptr, &length),
            0);
  EXPECT_EQ(files::readWholeFile(target), "map bytes");
  EXPECT_EQ(length, 9);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string sent = server.requests()[0].target;
  EXPECT_TRUE(std::regex_match(sent, std::regex(R"(/files/%E8%B5%84%E6%BA%90/%E5%9C%B0%E5%9B%BE%201\.pak\?-?\d+)")))
      << sent;
}

TEST_F(DownloadTest, AFileListNameWithItsOwnQueryGetsTwoQuestionMarks) {
  site.write("tesselFiles.txt", "{}");
  ASSERT_EQ(update::downloadFile(server.baseUrl() + "/", "tesselFiles.txt?time=202612151307", local / "t.dat"), 0);
  EXPECT_TRUE(std::regex_match(server.requests().at(0).target,
                               std::regex(R"(/tesselFiles\.txt\?time=202612151307\?-?\d+)")))
      << server.requests().at(0).target;
}

TEST_F(DownloadTest, WithoutALengthTheResultIsStillSuccess) {
  site.write("a.txt", "no length here");
  server.on("/a.txt", Behaviour::closeDelimited());
  std::int64_t length = 0;
  ASSERT_EQ(update::downloadFile(server.baseUrl(), "a.txt", local / "a.txt", nullptr, &length), 0);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(files::readWholeFile(local / "a.txt"), "no length here");
}

TEST_F(DownloadTest, FollowsRedirects) {
  site.write("real.txt", "arrived");
  server.redirectChain("/moved.txt", 3, "/real.txt");
  ASSERT_EQ(update::downloadFile(server.baseUrl(), "moved.txt", local / "r.txt"), 0);
  EXPECT_EQ(files::readWholeFile(local / "r.txt"), "arrived");
}

// Every way a transfer can fail leaves the installed file as it was.
TEST_F(DownloadTest, FailuresNeverChangeTheInstalledFile) {
  site.write("game.pak", std::string(4096, 'n'));
  struct Case {
    const char* what;
    Behaviour behaviour;
  } cases[] = {
      {"404 with a body", Behaviour::status(404, std::string("<html>not here</html>"))},
      {"500", Behaviour::status(500)},
      {"reset mid-body", Behaviour::resetMidBody()},
      {"redirect to a missing file", Behaviour::redirect("/nowhere.pak")},
  };
  for (const Case& c : cases) {
    std::string target = installed();
    server.on("/game.pak", c.behaviour);
    EXPECT_EQ(update::downloadFile(server.baseUrl(), "game.pak", target), 1) << c.what;
    expectUntouched(target);
  }
}

TEST_F(DownloadTest, ARedirectLoopEnds) {
  server.redirectLoop("/a", "/b");
  std::string target = installed();
  EXPECT_EQ(update::downloadFile(server.baseUrl(), "a", target), 1);
  expectUntouched(target);
}

// Each of these needs the five-second low-speed limit to run out.
TEST_F(DownloadTest, StalledTransfersAreAbandoned) {
  site.write("game.pak", std::string(64, 'n'));
  struct Case {
    const char* what;
    Behaviour behaviour;
  } cases[] = {
      {"accepts and sends nothing", Behaviour::silence()},
      {"stalls after the headers", Behaviour::stallAfterHeaders()},
      {"trickles below one byte a second", Behaviour::trickle(std::chrono::milliseconds(2500))},
  };
  for (const Case& c : cases) {
    std::string target = installed();
    server.on("/game.pak", c.behaviour);
    EXPECT_EQ(update::downloadFile(server.baseUrl(), "game.pak", target), 1) << c.what;
    expectUntouched(target);
  }
}

TEST_F(DownloadTest, UnreachableServersFail) {
  std::string target = installed();
  std::uint16_t closedPort;
  {
    HttpServer gone;
    closedPort = gone.port();
  }
  EXPECT_EQ(update::downloadFile("http://127.0.0.1:" + std::to_string(closedPort), "game.pak", target), 1);
  expectUntouched(target);
}

TEST_F(DownloadTest, OnlyWebAddressesAreFetched) {
  std::string secret = site.write("secret.txt", "local file");
  std::string target = installed();
  std::string fileUrl = "file:///" + site.path();
  EXPECT_EQ(update::downloadFile(fileUrl, "secret.txt", target), 1);
  expectUntouched(target);

  server.on("/x", Behaviour::redirect(fileUrl + "/secret.txt"));
  EXPECT_EQ(update::downloadFile(server.baseUrl(), "x", target), 1);
  expectUntouched(target);
}

TEST_F(DownloadTest, AMissingDirectoryFails) {
  site.write("a.txt", "x");
  EXPECT_EQ(update::downloadFile(server.baseUrl(), "a.txt", local / "no/such/dir/a.txt"), 1);
}

TEST_F(DownloadTest, ReplacesAReadOnlyFile) {
  site.write("game.pak", "new bytes");
  std::string target = installed();
  std::filesystem::permissions(std::filesystem::u8path(target), std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
  ASSERT_EQ(update::downloadFile(server.baseUrl(), "game.pak", target), 0);
  EXPECT_EQ(files::readWholeFile(target), "new bytes");
}

TEST_F(DownloadTest, AListedFileMustArriveAsListed) {
  site.write("game.pak", "new bytes");  // 9 bytes
  const std::string md5 = files::getFileMd5(site / "game.pak");
  struct Case {
    const char* what;
    update::ExpectedFile expected;
    std::optional<Behaviour> behaviour;
    int result;
  } cases[] = {
      {"as listed", {9, md5}, std::nullopt, 0},
      {"digest listed in capitals", {9, upper(md5)}, std::nullopt, 0},
      {"no digest listed: the length decides", {9, ""}, std::nullopt, 0},
      {"wrong bytes of the right length", {9, md5}, Behaviour().withBody("NEW BYTES"), 1},
      {"shorter than listed", {10, ""}, std::nullopt, 1},
      {"longer than listed", {8, ""}, std::nullopt, 1},
      {"a body without end", {9, md5}, Behaviour::endless(), 1},
  };
  for (const Case& c : cases) {
    std::string target = installed();
    if (c.behaviour) server.on("/game.pak", *c.behaviour);
    EXPECT_EQ(update::downloadFile(server.baseUrl(), "game.pak", target, nullptr, nullptr, &c.expected), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(files::readWholeFile(target), "new bytes") << c.what;
    } else {
      expectUntouched(target);
    }
    server.forgetAll();
  }
}

struct Reports {
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  static int sink(const char* name, std::uint64_t received, std::uint64_t total, std::int32_t reserved) {
    EXPECT_STREQ(name, "");
    EXPECT_EQ(reserved, 0);
    seen.emplace_back(received, total);
    return 0;
  }
};
std::vector<std::pair<std::uint64_t, std::uint64_t>> Reports::seen;

TEST_F(DownloadTest, ReportsProgressStartingWithAnUnknownTotal) {
  site.write("big.bin", std::string(3 << 20, 'b'));
  Reports::seen.clear();
  ASSERT_EQ(update::downloadFile(server.baseUrl(), "big.bin", local / "big.bin", Reports::sink), 0);
  ASSERT_FALSE(Reports::seen.empty());
  EXPECT_EQ(Reports::seen.front().second, 0u) << "the first report comes before the length is known";
  EXPECT_EQ(Reports::seen.back(), std::make_pair(std::uint64_t{3 << 20}, std::uint64_t{3 << 20}));
}

TEST(DownloadProtocols, HttpsIsBuiltIn) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool https = false;
  for (const char* const* p = info->protocols; *p; ++p) https = https || std::strcmp(*p, "https") == 0;
  EXPECT_TRUE(https);
  EXPECT_NE(info->ssl_version, nullptr);
}

}  // namespace
