/*
 * Drives update::downloadFile against an in-process HTTP server and checks what is on disk
 * afterwards. A test writes a file into `site`, gives the server a Behaviour for its path,
 * downloads into `local`, then looks at the target, the partial file and, for continued downloads,
 * the description beside it. The log of requests tells whether a Range was asked for and the
 * connection count whether a session was reused. The server keeps behaviours, range mode and log
 * between requests, so tests that loop over cases have to reset whatever the next case would
 * otherwise inherit.
 */
#define CURL_DISABLE_DEPRECATION
#include "update/download.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <regex>

#include "platform/fs.h"
#include "tests/support/fetch.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "files/fileutil.h"
#include "files/md5.h"
#include "update/release_statement.h"

namespace {

using testing_support::HttpServer;
using testing_support::TempDir;
using Behaviour = HttpServer::Behaviour;

// Makes a digest in capitals, to check that listed digests match whatever their letter case. The
// cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Runs once ahead of each suite. ResumeTest inherits it and is a suite of its own, so load() has
  // to succeed again on the same instance within one process.
  static void SetUpTestSuite() { ASSERT_TRUE(files::Md5Hasher::instance().load()); }

  DownloadTest() : server(site.path()) {}

  // The installed file a download must never leave half-written.
  std::string installed() { return local.write("game.pak", "installed bytes"); }
  // Holds only for a target made by installed(), since it compares with that literal. A download
  // that fails may neither touch the target nor leave its partial file.
  void expectUntouched(const std::string& path) {
    EXPECT_EQ(files::readWholeFile(path), "installed bytes");
    EXPECT_FALSE(files::isFile(update::partialPathOf(path))) << "no partial file is left behind";
  }

  // The order matters: `server` is built from site.path(), so `site` has to come first.
  // Destruction runs backwards, which stops the server before its directory goes away.
  TempDir site, local;
  HttpServer server;
};

// The base and the name are joined by one slash, whether or not the base ends in one, and an empty
// base adds none. The name goes in as it is, with its %20 and its own query, and "?" plus the
// stamp comes last.
TEST(DownloadAddress, JoinsBaseNameAndTimeStamp) {
  struct Case {
    const char* base;
    const char* name;
    // 64 bits wide so that a case can pass the 32-bit range: 2147483648 is 2^31, one more than the
    // largest signed 32-bit value, and wraps to -2147483648.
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

// Only the last name changes, by a leading dot and ".part", so the partial file lies in the
// directory of its target. The dot also makes listAllFiles skip it.
TEST(DownloadAddress, PartialFileIsAHiddenSibling) {
  std::string sep(1, platform::kPathSeparator);
  EXPECT_EQ(update::partialPathOf("D" + sep + "maps" + sep + "a.pak"), "D" + sep + "maps" + sep + ".a.pak.part");
  EXPECT_EQ(update::partialPathOf("a.pak"), ".a.pak.part");
}

TEST_F(DownloadTest, FetchesTheBody) {
  site.write("files/资源/地图 1.pak", "map bytes");
  std::string target = local / "map.pak";
  // The name is handed over already percent-encoded, byte by byte from UTF-8: E8 B5 84 E6 BA 90 is
  // 资源 and %20 the space. Encoding it a second time would turn each % into %25 and miss the file.
  ASSERT_TRUE(update::downloadFile(
      testing_support::Fetch(server.url("/files"), "%E8%B5%84%E6%BA%90/%E5%9C%B0%E5%9B%BE%201.pak", target)));
  EXPECT_EQ(files::readWholeFile(target), "map bytes");
  // A single request: the download doesn't probe the address before it fetches the body.
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string sent = server.requests()[0].target;
  // The stamp changes with the clock, so a pattern is matched instead of a text. "-?" allows for
  // the stamp being signed.
  EXPECT_TRUE(std::regex_match(sent, std::regex(R"(/files/%E8%B5%84%E6%BA%90/%E5%9C%B0%E5%9B%BE%201\.pak\?-?\d+)")))
      << sent;
}

TEST_F(DownloadTest, AFileListNameWithItsOwnQueryGetsTwoQuestionMarks) {
  site.write("tesselFiles.txt", "{}");
  ASSERT_TRUE(update::downloadFile(
      testing_support::Fetch(server.baseUrl() + "/", "tesselFiles.txt?time=202612151307", local / "t.dat")));
  EXPECT_TRUE(
      std::regex_match(server.requests().at(0).target, std::regex(R"(/tesselFiles\.txt\?time=202612151307\?-?\d+)")))
      << server.requests().at(0).target;
}

TEST_F(DownloadTest, WithoutALengthTheResultIsStillSuccess) {
  site.write("a.txt", "no length here");
  // The end of the body is marked only by the closed connection. With no Content-Length and no
  // expected length to compare with, whatever arrived counts as the whole file.
  server.on("/a.txt", Behaviour::closeDelimited());
  ASSERT_TRUE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "a.txt", local / "a.txt")));
  EXPECT_EQ(files::readWholeFile(local / "a.txt"), "no length here");
}

TEST_F(DownloadTest, FollowsRedirects) {
  site.write("real.txt", "arrived");
  server.redirectChain("/moved.txt", 3, "/real.txt");
  ASSERT_TRUE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "moved.txt", local / "r.txt")));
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
    // Written anew for each case, so that one case can't spoil the starting point of the next.
    std::string target = installed();
    server.on("/game.pak", c.behaviour);
    EXPECT_FALSE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "game.pak", target))) << c.what;
    expectUntouched(target);
  }
}

TEST_F(DownloadTest, ARedirectLoopEnds) {
  // The two addresses redirect to each other, so the call returns only because the number of
  // redirects followed is limited.
  server.redirectLoop("/a", "/b");
  std::string target = installed();
  EXPECT_FALSE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "a", target)));
  expectUntouched(target);
}

// Each of these needs the five-second low-speed limit to run out.
TEST_F(DownloadTest, StalledTransfersAreAbandoned) {
  site.write("game.pak", std::string(64, 'n'));
  // The cases stall at different points: before any header, before the body, and during it. One
  // byte every 2500 ms is 0.4 bytes a second, so the last one keeps sending and is still too slow.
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
    EXPECT_FALSE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "game.pak", target))) << c.what;
    expectUntouched(target);
  }
}

TEST_F(DownloadTest, UnreachableServersFail) {
  std::string target = installed();
  std::uint16_t closedPort;
  {
    // A server that lives only for this block yields a port on which nothing listens any more,
    // without relying on a fixed number that some other program could hold.
    HttpServer gone;
    closedPort = gone.port();
  }
  EXPECT_FALSE(update::downloadFile(
      testing_support::Fetch("http://127.0.0.1:" + std::to_string(closedPort), "game.pak", target)));
  expectUntouched(target);
}

// The scheme is checked for the address given and again for the one a redirect leads to. libcurl
// has separate settings for the two, so passing the first half says nothing about the second.
TEST_F(DownloadTest, OnlyWebAddressesAreFetched) {
  std::string secret = site.write("secret.txt", "local file");
  std::string target = installed();
  std::string fileUrl = "file:///" + site.path();
  EXPECT_FALSE(update::downloadFile(testing_support::Fetch(fileUrl, "secret.txt", target)));
  expectUntouched(target);

  server.on("/x", Behaviour::redirect(fileUrl + "/secret.txt"));
  EXPECT_FALSE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "x", target)));
  expectUntouched(target);
}

TEST_F(DownloadTest, AMissingDirectoryFails) {
  site.write("a.txt", "x");
  // The download doesn't create the directories above its target; it reports failure.
  EXPECT_FALSE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "a.txt", local / "no/such/dir/a.txt")));
}

TEST_F(DownloadTest, ReplacesAReadOnlyFile) {
  site.write("game.pak", "new bytes");
  std::string target = installed();
  // `replace` leaves the owner's read permission as the only one, so the old file can't simply be
  // opened for writing. The download must still get the new bytes into its place.
  std::filesystem::permissions(std::filesystem::u8path(target), std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
  ASSERT_TRUE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "game.pak", target)));
  EXPECT_EQ(files::readWholeFile(target), "new bytes");
}

// An ExpectedFile starts with the length, followed by the MD5. The length has to match in each of
// these cases; the digest is compared only when one is listed.
TEST_F(DownloadTest, AListedFileMustArriveAsListed) {
  site.write("game.pak", "new bytes");  // 9 bytes
  const std::string md5 = files::getFileMd5(site / "game.pak");
  struct Case {
    const char* what;
    update::ExpectedFile expected;
    // Without a value the server answers with the file from `site`, the 9 bytes written above.
    std::optional<Behaviour> behaviour;
    bool taken;  // the download takes the file
  } cases[] = {
      {"as listed", {9, md5}, std::nullopt, true},
      {"digest listed in capitals", {9, upper(md5)}, std::nullopt, true},
      {"no digest listed: the length decides", {9, ""}, std::nullopt, true},
      {"wrong bytes of the right length", {9, md5}, Behaviour().withBody("NEW BYTES"), false},
      {"shorter than listed", {10, ""}, std::nullopt, false},
      {"longer than listed", {8, ""}, std::nullopt, false},
      {"a body without end", {9, md5}, Behaviour::endless(), false},
  };
  for (const Case& c : cases) {
    std::string target = installed();
    // The endless body never reaches an end at which it could be hashed, so the download has to
    // stop it by the listed length; otherwise this case would not return.
    if (c.behaviour) server.on("/game.pak", *c.behaviour);
    EXPECT_EQ(update::downloadFile(testing_support::Fetch(server.baseUrl(), "game.pak", target).expecting(&c.expected)),
              c.taken)
        << c.what;
    if (c.taken) {
      EXPECT_EQ(files::readWholeFile(target), "new bytes") << c.what;
    } else {
      expectUntouched(target);
    }
    // Drops the behaviour set for /game.pak. Otherwise "shorter than listed", which sets none,
    // would still be answered with the body of the case before it.
    server.forgetAll();
  }
}

// A progress sink written as a plain function. It has no object to store into, so the reports go
// to a static vector, which a test must clear before it starts.
struct Reports {
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  static int sink(const char* name, std::uint64_t received, std::uint64_t total, std::int32_t reserved) {
    EXPECT_STREQ(name, "");
    EXPECT_EQ(reserved, 0);
    seen.emplace_back(received, total);
    // Zero lets the transfer go on.
    return 0;
  }
};
std::vector<std::pair<std::uint64_t, std::uint64_t>> Reports::seen;

TEST_F(DownloadTest, ReportsProgressStartingWithAnUnknownTotal) {
  site.write("big.bin", std::string(3 << 20, 'b'));
  Reports::seen.clear();
  ASSERT_TRUE(update::downloadFile(
      testing_support::Fetch(server.baseUrl(), "big.bin", local / "big.bin").reporting(Reports::sink)));
  ASSERT_FALSE(Reports::seen.empty());
  EXPECT_EQ(Reports::seen.front().second, 0u) << "the first report comes before the length is known";
  // 3 << 20 is 3145728 bytes. The last report has to show received and total both at that number,
  // so a sink can tell the end by comparing them.
  EXPECT_EQ(Reports::seen.back(), std::make_pair(std::uint64_t{3 << 20}, std::uint64_t{3 << 20}));
}

// A run's downloads go out on the connections the earlier ones left open.
TEST_F(DownloadTest, ASessionReusesItsConnection) {
  server.setKeepAlive(true);
  for (int i = 0; i < 5; ++i) site.write("f" + std::to_string(i), "file " + std::to_string(i));
  update::TransferShare share;
  // The session holds a pointer to the share, so the share is declared first and is destroyed
  // after it.
  update::TransferSession session(&share);
  update::DownloadRequest options;
  options.session = &session;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_TRUE(update::downloadFile(testing_support::Fetch(server.baseUrl(), name, local / name).like(options)));
    EXPECT_EQ(files::readWholeFile(local / name), "file " + std::to_string(i));
  }
  // Five downloads, one connection: the session kept it open from one call to the next.
  EXPECT_EQ(server.connections(), 1);

  // The thread's session serves downloads that name none; without one each has its own.
  {
    // Makes the session the one this thread falls back on until the block ends. The Fetch below
    // names no session and still goes out on the open connection.
    update::TransferSession::Scope scope(session);
    ASSERT_TRUE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "f0", local / "again")));
  }
  EXPECT_EQ(server.connections(), 1);
  ASSERT_TRUE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "f0", local / "again")));
  ASSERT_TRUE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "f0", local / "again")));
  // One connection from the session and one for each of the two downloads made outside the scope:
  // 1 + 2 = 3.
  EXPECT_EQ(server.connections(), 3);

  // A failed transfer leaves the session usable.
  server.on("/f1", Behaviour::resetMidBody().forFirst(1));
  // Only one request is broken, and the call reports failure at once: downloadFile doesn't try
  // again by itself. The next call on the same session gets the whole file.
  EXPECT_FALSE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "f1", local / "f1").like(options)));
  EXPECT_TRUE(update::downloadFile(testing_support::Fetch(server.baseUrl(), "f1", local / "f1").like(options)));
}

// A long body cut short is continued where it broke off, and only while it is still the same body.
class ResumeTest : public DownloadTest {
 protected:
  ResumeTest() : body(makeBody('a')) { server.setRanges(HttpServer::Ranges::honoured); }

  // Makes 262144 bytes in which byte i is seed + i % 23. 23 doesn't divide the half, 131072: there
  // the pattern stands at 18, an 's' for seed 'a', so a rest joined at the wrong place shows up.
  // Two different seeds differ at every position.
  static std::string makeBody(char seed) {
    std::string bytes(256 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(seed + i % 23);
    return bytes;
  }
  // Gives the length and MD5 that a file list would hold for these bytes. They pass through a
  // temporary file because getFileMd5 reads from disk; it is removed again so that `site` holds
  // only what a test serves.
  update::ExpectedFile listed(const std::string& bytes) {
    const std::string copy = site.write("listed.tmp", bytes);
    update::ExpectedFile file{static_cast<std::int64_t>(bytes.size()), files::getFileMd5(copy)};
    std::filesystem::remove(std::filesystem::u8path(copy));
    return file;
  }
  // One attempt, with no retry. A null `expected` stands for a file without a listed length or
  // digest.
  bool fetch(const update::ExpectedFile* expected, bool resumable = true) {
    update::DownloadRequest options;
    options.resumable = resumable;
    return update::downloadFile(
        testing_support::Fetch(server.baseUrl(), "big.bin", target).expecting(expected).like(options));
  }
  // The first attempt breaks off half-way and keeps what arrived.
  void breakOffHalfWay(const update::ExpectedFile* expected) {
    site.write("big.bin", body);
    server.on("/big.bin", Behaviour::resetMidBody().forFirst(1));
    // A failed ASSERT in a helper ends the helper and not the test that called it, so later
    // failures in the same test may only follow from this one.
    ASSERT_FALSE(fetch(expected));
    ASSERT_EQ(platform::InputFile(update::partialPathOf(target)).size(), static_cast<std::int64_t>(body.size() / 2));
    ASSERT_TRUE(files::isFile(update::resumeInfoPathOf(target)));
    // Clears away the broken request, so that entry 0 of the log, which rangeAsked() reads, is the
    // attempt that follows.
    server.clearLog();
  }
  // Looks at the first request since the log was last cleared and throws if there was none. An
  // empty text means that no Range was sent.
  std::string rangeAsked() { return server.requests().at(0).header("Range"); }
  // After a success both helpers, the partial file and its description, must be gone; a leftover
  // could be taken up by a later download.
  void expectArrivedWhole(const std::string& bytes) {
    EXPECT_EQ(files::readWholeFile(target), bytes);
    EXPECT_FALSE(files::isFile(update::partialPathOf(target)));
    EXPECT_FALSE(files::isFile(update::resumeInfoPathOf(target)));
  }

  std::string body;
  // `local` belongs to the base class and is therefore built before this initializer uses it.
  std::string target = local / "big.bin";
};

TEST_F(ResumeTest, TheRestIsAskedForUnderTheSameValidator) {
  const update::ExpectedFile expected = listed(body);
  // The second round has nothing listed, so only the server's validator vouches for the kept part.
  // The cast gives both elements one type; with a bare nullptr the loop's list would have none.
  for (const update::ExpectedFile* e : {&expected, static_cast<const update::ExpectedFile*>(nullptr)}) {
    breakOffHalfWay(e);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    update::DownloadRequest options;
    options.resumable = true;
    auto sink = [&](const char*, std::uint64_t received, std::uint64_t total, std::int32_t) {
      reports.emplace_back(received, total);
      return 0;
    };
    ASSERT_TRUE(update::downloadFile(
        testing_support::Fetch(server.baseUrl(), "big.bin", target).reporting(sink).expecting(e).like(options)));
    // Half of 262144 has been kept, so the request reads "bytes=131072-": from the first missing
    // byte to the end.
    EXPECT_EQ(rangeAsked(), "bytes=" + std::to_string(body.size() / 2) + "-");
    // A strong ETag starts with a quote, a weak one with W/ and a date with a letter. If-Range
    // takes only a strong validator, so the quote is what tells them apart.
    EXPECT_EQ(server.requests().at(0).header("If-Range").front(), '"') << "the ETag guards the range";
    EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{body.size()}, std::uint64_t{body.size()}))
        << "progress counts the kept part";
    expectArrivedWhole(body);
  }
}

TEST_F(ResumeTest, AWholeAnswerStartsOverCleanly) {
  const update::ExpectedFile expected = listed(body);
  const std::string changed = makeBody('k');
  struct Case {
    const char* what;
    HttpServer::Ranges ranges;
    bool changeFile;  // the file changes on the server (no listed digest: the installer)
  } cases[] = {
      {"the server ignores Range", HttpServer::Ranges::ignored, false},
      {"the validator changed", HttpServer::Ranges::honoured, true},
  };
  for (const Case& c : cases) {
    // The changed file could never match the digest of the old body, so that case runs with
    // nothing listed.
    const update::ExpectedFile* e = c.changeFile ? nullptr : &expected;
    // The case before may have left the server ignoring ranges. breakOffHalfWay needs a server
    // under which a part is kept, so the mode under test is set only after it.
    server.setRanges(HttpServer::Ranges::honoured);
    breakOffHalfWay(e);
    server.setRanges(c.ranges);
    if (c.changeFile) site.write("big.bin", changed);
    ASSERT_TRUE(fetch(e)) << c.what;
    // The Range was asked for, yet the whole body came back. The 131072 kept bytes must be thrown
    // away and not put in front of it.
    EXPECT_FALSE(rangeAsked().empty()) << c.what;
    expectArrivedWhole(c.changeFile ? changed : body);
  }
}

TEST_F(ResumeTest, AKeptPartThatNoLongerFitsIsRemoved) {
  const update::ExpectedFile expected = listed(body);
  const std::string newer = makeBody('q');
  // Has the same length as `expected`, 262144, so only the MD5 shows that the kept part belongs to
  // an older list.
  const update::ExpectedFile newerListed = listed(newer);
  struct Case {
    const char* what;
    const update::ExpectedFile* now;
    bool resumable;
  } cases[] = {
      {"a partial of an older list", &newerListed, true},
      {"the file is no longer fetched to be continued", &expected, false},
  };
  for (const Case& c : cases) {
    breakOffHalfWay(&expected);
    site.write("big.bin", c.now == &expected ? body : newer);
    ASSERT_TRUE(fetch(c.now, c.resumable)) << c.what;
    // The kept part is ruled out before anything is sent: the request has no Range at all.
    EXPECT_EQ(rangeAsked(), "") << c.what;
    expectArrivedWhole(c.now == &expected ? body : newer);
  }
}

// A damaged description beside a kept part is no reason to fail: the file is fetched whole.
TEST_F(ResumeTest, ADamagedDescriptionStartsOver) {
  const update::ExpectedFile expected = listed(body);
  // The description holds one item a line: a number first, the validator third. These texts are
  // empty, have no number, one beyond 64 bits, one with a letter behind it, or stop before the
  // validator.
  const char* damaged[] = {"",           "-\n\n\"v\"\n", "99999999999999999999999\n\n\"v\"\n", "12x\n\n\"v\"\n",
                           "262144\n\n", "262144\n"};
  for (const char* text : damaged) {
    breakOffHalfWay(&expected);
    // The name is that of resumeInfoPathOf(target) written out: the partial name ".big.bin.part"
    // plus ".resume". The kept part itself stays in place, so only its description is at fault.
    local.write(".big.bin.part.resume", text);
    ASSERT_TRUE(fetch(&expected)) << text;
    EXPECT_EQ(rangeAsked(), "") << text;
    expectArrivedWhole(body);
  }
}

TEST_F(ResumeTest, WhatIsNeverKept) {
  const update::ExpectedFile expected = listed(body);
  std::string wrong = body;
  // Flips one bit of the last byte. The length stays the same and the first half, which is what
  // gets kept, is still right; only a digest over the whole can tell.
  wrong[body.size() - 1] ^= 1;
  struct Case {
    const char* what;
    HttpServer::Ranges ranges;
    bool resumable;
    Behaviour behaviour;
  } cases[] = {
      {"no validator from the server", HttpServer::Ranges::none, true, Behaviour::resetMidBody()},
      {"not to be continued", HttpServer::Ranges::honoured, false, Behaviour::resetMidBody()},
      // Stopped by this side, not cut by the network: the same answer would come again.
      {"longer than listed", HttpServer::Ranges::honoured, true,
       Behaviour::paced(100000, std::chrono::milliseconds(1)).withBody(body + body)},
  };
  for (const Case& c : cases) {
    server.setRanges(c.ranges);
    site.write("big.bin", body);
    // For one request only, so that the behaviour is used up by its own case.
    server.on("/big.bin", c.behaviour.forFirst(1));
    EXPECT_FALSE(fetch(&expected, c.resumable)) << c.what;
    EXPECT_FALSE(files::isFile(update::partialPathOf(target))) << c.what;
    EXPECT_FALSE(files::isFile(update::resumeInfoPathOf(target))) << c.what;
  }

  // A continued file whose digest is not the listed one is dropped whole: the next try starts over.
  server.setRanges(HttpServer::Ranges::honoured);
  breakOffHalfWay(&expected);
  site.write("big.bin", wrong);
  // Same validator as the kept part, other bytes: the server's fault, caught by the digest.
  const std::string kept = files::readWholeFile(update::resumeInfoPathOf(target));
  // Skips two line ends to reach the third line, the validator, and takes the rest of the text.
  // The next statement cuts off the final line end.
  const std::string tag = kept.substr(kept.find('\n', kept.find('\n') + 1) + 1, std::string::npos);
  server.on("/big.bin", Behaviour().withHeader("ETag", tag.substr(0, tag.size() - 1)));
  EXPECT_FALSE(fetch(&expected));
  // The Range proves that the bytes were joined to the kept part and that it was the digest which
  // refused the result.
  EXPECT_FALSE(rangeAsked().empty());
  EXPECT_FALSE(files::isFile(update::partialPathOf(target)));
  EXPECT_FALSE(files::isFile(update::resumeInfoPathOf(target)));
  server.clearLog();
  site.write("big.bin", body);
  // Takes back the forced ETag. With both files dropped, the next attempt has nothing to continue
  // and asks for the whole body.
  server.forgetAll();
  ASSERT_TRUE(fetch(&expected));
  EXPECT_EQ(rangeAsked(), "");
  expectArrivedWhole(body);
}

// A signed file (the installer) is taken only at its signed length and SHA-256; the digest is
// computed as the bytes arrive, over a kept part first.
TEST_F(ResumeTest, ASignedDigestCoversTheKeptPartAndTheRest) {
  const std::string sha256 = update::digestOfText(body).sha256;
  std::string wrong = body;
  wrong[body.size() - 1] ^= 1;
  const update::ExpectedFile asSigned{static_cast<std::int64_t>(body.size()), "", sha256};
  const update::ExpectedFile inCapitals{static_cast<std::int64_t>(body.size()), "", upper(sha256)};
  // Same length, other digest: a part kept under this one can be told from the signed file by the
  // SHA-256 alone.
  const update::ExpectedFile otherRelease{static_cast<std::int64_t>(body.size()), "",
                                          update::digestOfText(wrong).sha256};
  struct Case {
    const char* what;
    const update::ExpectedFile* keptAs;  // null: nothing kept
    const update::ExpectedFile* now;
    std::string served;  // under the kept part's validator when one was kept
    bool taken;  // the download takes the file
    // Whether the request carries a Range. A part kept for another digest is dropped first, so
    // that case ends well without being continued.
    bool continued;
  } cases[] = {
      {"whole, as signed", nullptr, &asSigned, body, true, false},
      {"whole, the digest in capitals", nullptr, &inCapitals, body, true, false},
      {"whole, other bytes of the signed length", nullptr, &asSigned, wrong, false, false},
      {"continued, as signed", &asSigned, &asSigned, body, true, true},
      {"continued, the rest not the signed bytes", &asSigned, &asSigned, wrong, false, true},
      {"kept for another release's installer", &otherRelease, &asSigned, body, true, false},
  };
  for (const Case& c : cases) {
    server.forgetAll();
    if (c.keptAs) {
      breakOffHalfWay(c.keptAs);
      const std::string info = files::readWholeFile(update::resumeInfoPathOf(target));
      EXPECT_NE(info.find(c.keptAs->sha256), std::string::npos) << c.what << ": the description names the digest";
      if (c.served != body) {
        // The same validator as the kept part, other bytes: only the digest can tell.
        const size_t tagStart = info.find('\n', info.find('\n') + 1) + 1;
        server.on("/big.bin",
                  Behaviour().withHeader("ETag", info.substr(tagStart, info.find('\n', tagStart) - tagStart)));
      }
    }
    // Must come after breakOffHalfWay, which puts `body` there itself.
    site.write("big.bin", c.served);
    EXPECT_EQ(fetch(c.now), c.taken) << c.what;
    EXPECT_EQ(!rangeAsked().empty(), c.continued) << c.what;
    if (c.taken) {
      expectArrivedWhole(body);
    } else {
      // Each round removes the target at its end, so a file here could only come from the download
      // that was refused.
      EXPECT_FALSE(files::isFile(target)) << c.what;
      EXPECT_FALSE(files::isFile(update::partialPathOf(target))) << c.what;
      EXPECT_FALSE(files::isFile(update::resumeInfoPathOf(target))) << c.what;
    }
    // Does nothing when the file isn't there, as after a refused download.
    std::filesystem::remove(std::filesystem::u8path(target));
    // Cases that keep nothing don't go through breakOffHalfWay, which clears the log too. Without
    // this, rangeAsked() would read the request of an earlier case.
    server.clearLog();
  }
}

// A large file is hashed on a thread of its own while it arrives: the same verdicts as inline,
// also over a kept part.
TEST_F(DownloadTest, ALargeFileIsCheckedAsASmallOneIs) {
  server.setRanges(HttpServer::Ranges::honoured);
  // 17 MiB and 12345 bytes, 17838137 in all: an odd length, so the last block to be hashed is not
  // a full one.
  std::string big((std::size_t{17} << 20) + 12345, '\0');
  // i * 13 repeats every 256 bytes; adding i / 4093 shifts the pattern as it goes on, so blocks
  // swapped or hashed twice would change the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 13 + i / 4093) % 256);
  std::string wrong = big;
  wrong[big.size() / 3] ^= 1;
  const std::string path = site.write("big.bin", big);
  const std::int64_t len = static_cast<std::int64_t>(big.size());
  const update::ExpectedFile md5{len, files::getFileMd5(path)};
  const update::ExpectedFile sha256{len, "", update::digestOfText(big).sha256};
  // Lists both digests, so both have to be right over the kept part and the rest.
  const update::ExpectedFile both{len, md5.md5, sha256.sha256};
  struct Case {
    const char* what;
    const update::ExpectedFile* expected;
    const std::string* served;
    bool brokenOffFirst;
    bool taken;  // the download takes the file
  } cases[] = {
      {"listed MD5", &md5, &big, false, true},
      {"listed MD5, a byte changed", &md5, &wrong, false, false},
      {"signed SHA-256", &sha256, &big, false, true},
      {"signed SHA-256, a byte changed", &sha256, &wrong, false, false},
      {"both, continued after a break", &both, &big, true, true},
  };
  const std::string target = local / "big.bin";
  update::DownloadRequest resumable;
  resumable.resumable = true;
  for (const Case& c : cases) {
    site.write("big.bin", *c.served);
    if (c.brokenOffFirst) {
      server.on("/big.bin", Behaviour::resetMidBody().forFirst(1));
      EXPECT_FALSE(update::downloadFile(
          testing_support::Fetch(server.baseUrl(), "big.bin", target).expecting(c.expected).like(resumable)))
          << c.what;
      EXPECT_TRUE(files::isFile(update::partialPathOf(target))) << c.what;
    }
    EXPECT_EQ(update::downloadFile(
                  testing_support::Fetch(server.baseUrl(), "big.bin", target).expecting(c.expected).like(resumable)),
              c.taken)
        << c.what;
    // getFileMd5 gives an empty text for a file that doesn't exist, which is what a refused
    // download must leave.
    EXPECT_EQ(files::getFileMd5(target), c.taken ? md5.md5 : "") << c.what;
    EXPECT_FALSE(files::isFile(update::partialPathOf(target))) << c.what;
    std::filesystem::remove(std::filesystem::u8path(target));
    server.forgetAll();
  }
}

TEST(DownloadProtocols, HttpsIsBuiltIn) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool https = false;
  // libcurl ends the list of protocols with a null pointer, not with a count.
  for (const char* const* p = info->protocols; *p; ++p) https = https || std::strcmp(*p, "https") == 0;
  EXPECT_TRUE(https);
  // libcurl leaves this null when it was built without TLS.
  EXPECT_NE(info->ssl_version, nullptr);
}

}  // namespace
