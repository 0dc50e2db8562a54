/*
 * Exercises HttpServer over real loopback connections with a client that works on raw bytes, so
 * broken, stalled and cut-off answers stay visible. Tests set up a server, in many cases over a
 * temporary directory, and register behaviours before asking for the path. Most then call fetch,
 * which connects, sends one GET, reads until an end, an error or a deadline, and splits the bytes
 * into a Seen to be checked. Redirects are not followed and bodies are not measured against
 * Content-Length, so tests compare these themselves. The shutdown and bad-request tests drive the
 * stream directly, as they need several open clients or a malformed request.
 */
#include "tests/support/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/socket.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::HttpServer;
using testing_support::SocketError;
using testing_support::TcpStream;
using testing_support::TempDir;
using Behaviour = HttpServer::Behaviour;
using Clock = std::chrono::steady_clock;

// What a bare client saw: the head as far as it came, the body bytes, and how the connection
// ended (no error: an orderly end).
struct Seen {
  // Tells a failed connection from an answer that ended well: after a failed connect, ending is
  // left empty too.
  bool connected = false;
  // Stays 0 unless the head starts with an HTTP/1.1 status line, so a silent server never looks
  // like a success.
  int status = 0;
  std::string head;
  std::string body;
  SocketError ending;

  std::string header(const std::string& name) const {
    std::string needle = "\r\n" + name + ": ";
    std::size_t at = head.find(needle);
    if (at == std::string::npos) return "<none>";
    std::size_t begin = at + needle.size();
    // The head is stored without its final blank line, so the last header has no line break after
    // it. The search then gives npos, the count becomes huge, and substr stops at the end of the
    // head, which is still the right value.
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }
};

// Puts the target on the request line untouched, so callers must percent-encode spaces and the
// like themselves. It returns void because ASSERT_FALSE needs that; a failed send leaves only this
// function, and fetch still goes on to read.
void sendRequest(TcpStream& stream, std::uint16_t port, const std::string& target) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUser-Agent: raw-test\r\nConnection: close\r\n\r\n";
  SocketError error = stream.sendAll(request, {nullptr, 2000ms});
  ASSERT_FALSE(error) << error.describe();
}

// Reads until the server ends the connection, or `patience` has gone by since the request.
Seen fetch(const HttpServer& server, const std::string& target, std::chrono::milliseconds patience = 5000ms) {
  Seen seen;
  TcpStream stream;
  SocketError error = stream.connectLoopback(server.port(), {nullptr, 2000ms});
  EXPECT_FALSE(error) << error.describe();
  if (error) return seen;
  seen.connected = true;
  sendRequest(stream, server.port(), target);
  // One deadline covers the whole answer. A server that trickles bytes can't stretch the wait, as
  // it could if every read had a fresh timeout.
  const auto deadline = Clock::now() + patience;
  std::string all;
  char buffer[16 * 1024];
  for (;;) {
    // The cast drops fractions, so with less than a millisecond left this is 0 and counts as timed
    // out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      seen.ending.kind = SocketError::Kind::timedOut;
      break;
    }
    auto got = stream.recvSome(buffer, sizeof buffer, {nullptr, left});
    if (got.error) seen.ending = got.error;
    // Zero bytes without an error is the orderly end, and leaves ending empty. An error is
    // recorded above, and what arrived before it is kept in all.
    if (got.error || got.bytes == 0) break;
    all.append(buffer, got.bytes);
  }
  std::size_t headEnd = all.find("\r\n\r\n");
  // Without a blank line the head never finished: whatever came is kept as the head and the body
  // stays empty. For a silent server both are empty.
  if (headEnd == std::string::npos) {
    seen.head = all;
  } else {
    seen.head = all.substr(0, headEnd);
    seen.body = all.substr(headEnd + 4);
  }
  if (seen.head.compare(0, 9, "HTTP/1.1 ") == 0) seen.status = std::stoi(seen.head.substr(9, 3));
  return seen;
}

// Every byte value, so that nothing on the way may treat the body as text.
std::string binaryContent(std::size_t size) {
  // The factor 7 is odd, so any aligned run of 256 bytes holds each value once. The i / 256 term
  // shifts each run by one: byte 0 is 0 and byte 1 is 7, while byte 256 is 1792 + 1, masked to 1.
  // Blocks that were swapped or repeated would therefore show up, which a plain 256-byte cycle
  // would hide.
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return content;
}

TEST(HttpServer, ListensOnLoopback) {
  HttpServer server;
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(server.url("/a?b"), server.baseUrl() + "/a?b");
}

TEST(HttpServer, ServesAFileWithANonAsciiNameAskedForPercentEncoded) {
  TempDir dir;
  std::string content = binaryContent(100000);
  dir.write("données/ñandú 1.bin", content);
  HttpServer server(dir.path());

  Seen seen = fetch(server, "/donn%C3%A9es/%C3%B1and%C3%BA%201.bin?v=3");
  EXPECT_EQ(seen.status, 200) << seen.head;
  EXPECT_EQ(seen.header("Content-Length"), "100000");
  EXPECT_EQ(seen.header("Connection"), "close");
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 100000 binary bytes.
  EXPECT_TRUE(seen.body == content) << "got " << seen.body.size() << " bytes";
  EXPECT_FALSE(seen.ending) << seen.ending.describe();
  // One request counts under both spellings of its path, decoded and as received, and the query
  // plays no part.
  EXPECT_EQ(server.hits("/données/ñandú 1.bin"), 1);
  EXPECT_EQ(server.hits("/donn%C3%A9es/%C3%B1and%C3%BA%201.bin"), 1);
}

TEST(HttpServer, ServesWhatTheFileHoldsAtEachRequest) {
  TempDir dir;
  dir.write("a.txt", "first");
  HttpServer server;
  server.setRoot(dir.path());
  EXPECT_EQ(fetch(server, "/a.txt").body, "first");
  dir.write("a.txt", "second, longer");
  EXPECT_EQ(fetch(server, "/a.txt").body, "second, longer");
}

TEST(HttpServer, AnswersAMissingFileWithA404Page) {
  TempDir dir;
  dir.write("sub/there.txt", "x");
  HttpServer server(dir.path());
  Seen seen = fetch(server, "/sub/missing.txt");
  EXPECT_EQ(seen.status, 404);
  EXPECT_NE(seen.body.find("<html>"), std::string::npos) << seen.body;
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));
  EXPECT_EQ(fetch(server, "/sub").status, 404) << "a directory is no file";
}

// The file outside the root does exist, so 403 shows a refusal and not a failed lookup. The steps
// up come plain, with encoded dots (%2E) and with an encoded backslash (%5C), so a check made
// before decoding, or for forward slashes only, would miss some. "%zz" is no valid escape and gets
// 400.
TEST(HttpServer, RefusesStepsOutOfTheRoot) {
  TempDir dir;
  dir.write("root/inside.txt", "in");
  dir.write("secret.txt", "out");
  HttpServer server(dir / "root");
  EXPECT_EQ(fetch(server, "/inside.txt").status, 200);
  EXPECT_EQ(fetch(server, "/../secret.txt").status, 403);
  EXPECT_EQ(fetch(server, "/%2E%2E/secret.txt").status, 403);
  EXPECT_EQ(fetch(server, "/..%5Csecret.txt").status, 403);
  EXPECT_EQ(fetch(server, "/bad%zzescape").status, 400);
}

TEST(HttpServer, AnswersAChosenStatusWithItsBody) {
  TempDir dir;
  dir.write("f.bin", "the file");
  HttpServer server(dir.path());
  server.on("/f.bin", Behaviour::status(404, "<html>not here</html>"));
  server.on("/boom", Behaviour::status(500));
  Seen seen = fetch(server, "/f.bin?x=1");
  EXPECT_EQ(seen.status, 404);
  EXPECT_EQ(seen.body, "<html>not here</html>");
  EXPECT_EQ(fetch(server, "/boom").status, 500);

  server.forget("/f.bin");
  EXPECT_EQ(fetch(server, "/f.bin").body, "the file");
}

TEST(HttpServer, RedirectsWithALocation) {
  HttpServer server;
  server.on("/old", Behaviour::redirect("/new"));
  Seen seen = fetch(server, "/old");
  EXPECT_EQ(seen.status, 302);
  EXPECT_EQ(seen.header("Location"), "/new");

  // Three hops from "/hop" register "/hop", "/hop-1" and "/hop-2"; the last one points at the
  // target.
  server.redirectChain("/hop", 3, "/end");
  EXPECT_EQ(fetch(server, "/hop").header("Location"), "/hop-1");
  EXPECT_EQ(fetch(server, "/hop-1").header("Location"), "/hop-2");
  EXPECT_EQ(fetch(server, "/hop-2").header("Location"), "/end");

  server.redirectLoop("/ping", "/pong");
  EXPECT_EQ(fetch(server, "/ping").header("Location"), "/pong");
  EXPECT_EQ(fetch(server, "/pong").header("Location"), "/ping");
}

TEST(HttpServer, ResetMidBodyLeavesTheBodyShortAndBroken) {
  TempDir dir;
  dir.write("big.bin", binaryContent(65536));
  HttpServer server(dir.path());
  server.on("/big.bin", Behaviour::resetMidBody());
  Seen seen = fetch(server, "/big.bin");
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.header("Content-Length"), "65536");
  // Half of 65536 is 32768, and those bytes must arrive intact before the connection breaks.
  EXPECT_EQ(seen.body, binaryContent(65536).substr(0, 32768));
  // Linux reports the reset; Wine may report it as an orderly end once data was waiting, and
  // then the short body is what gives the break away.
  EXPECT_TRUE(seen.ending.kind == SocketError::Kind::reset || !seen.ending) << seen.ending.describe();
}

TEST(HttpServer, LogsTheExactTargetWithItsQuery) {
  TempDir dir;
  dir.write("a.bin", "a");
  HttpServer server(dir.path());
  fetch(server, "/a.bin?x=1&y=%20z&");
  fetch(server, "/missing?q");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/a.bin?x=1&y=%20z&");
  EXPECT_EQ(log[0].header("user-agent"), "raw-test");
  EXPECT_EQ(log[1].target, "/missing?q");
  EXPECT_EQ(server.hits("/a.bin"), 1);
  EXPECT_EQ(server.hits("/missing"), 1);
  EXPECT_EQ(server.hits("/other"), 0);
  server.clearLog();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.hits("/a.bin"), 0);
}

TEST(HttpServer, FailsTheFirstRequestsThenServes) {
  TempDir dir;
  dir.write("r.bin", "ok now");
  HttpServer server(dir.path());
  server.on("/r.bin", Behaviour().failingFirst(2, 503));
  EXPECT_EQ(fetch(server, "/r.bin").status, 503);
  EXPECT_EQ(fetch(server, "/r.bin").status, 503);
  Seen third = fetch(server, "/r.bin");
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "ok now");
}

TEST(HttpServer, SubstitutesTheBody) {
  TempDir dir;
  dir.write("s.bin", "right bytes");
  HttpServer server(dir.path());
  // Both texts are 11 bytes long, so Content-Length can't reveal the swap; only the content does.
  server.on("/s.bin", Behaviour().withBody("wrong bytes"));
  Seen seen = fetch(server, "/s.bin");
  EXPECT_EQ(seen.header("Content-Length"), "11");
  EXPECT_EQ(seen.body, "wrong bytes");
}

TEST(HttpServer, EndsACloseDelimitedBodyByClosing) {
  TempDir dir;
  dir.write("c.bin", binaryContent(5000));
  HttpServer server(dir.path());
  server.on("/c.bin", Behaviour::closeDelimited());
  Seen seen = fetch(server, "/c.bin");
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.header("Content-Length"), "<none>");
  EXPECT_EQ(seen.body, binaryContent(5000));
  EXPECT_FALSE(seen.ending) << seen.ending.describe();
}

TEST(HttpServer, TricklesOneBytePerInterval) {
  HttpServer server;
  server.on("/t", Behaviour::trickle(60ms).withBody("abcd"));
  auto start = Clock::now();
  Seen seen = fetch(server, "/t");
  // Four bytes at 60 ms make 240 ms, since the wait comes before the first byte as well. The 10 ms
  // taken off allows for coarse timers.
  EXPECT_GE(Clock::now() - start, 4 * 60ms - 10ms);
  EXPECT_EQ(seen.header("Content-Length"), "4");
  EXPECT_EQ(seen.body, "abcd");
}

TEST(HttpServer, PacesTheBodyInPieces) {
  HttpServer server;
  // Seven bytes in pieces of three go out as 3, 3 and 1, so the short last piece is covered.
  server.on("/p", Behaviour::paced(3, 20ms).withBody("abcdefg"));
  Seen seen = fetch(server, "/p");
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.header("Content-Length"), "7");
  EXPECT_EQ(seen.body, "abcdefg");
}

TEST(HttpServer, AnswersPlainlyOnceTheBehavioursTurnsAreOver) {
  TempDir dir;
  dir.write("f.bin", "plain");
  HttpServer server(dir.path());
  server.on("/f.bin", Behaviour::status(503).forFirst(2));
  EXPECT_EQ(fetch(server, "/f.bin").status, 503);
  EXPECT_EQ(fetch(server, "/f.bin").status, 503);
  Seen third = fetch(server, "/f.bin");
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "plain");
}

TEST(HttpServer, DelaysTheAnswer) {
  HttpServer server;
  server.on("/d", Behaviour::status(200, "late").delayedBy(200ms));
  auto start = Clock::now();
  EXPECT_EQ(fetch(server, "/d").body, "late");
  EXPECT_GE(Clock::now() - start, 190ms);
}

TEST(HttpServer, StallsAfterTheHeaders) {
  HttpServer server;
  server.on("/h", Behaviour::stallAfterHeaders().withBody("never sent"));
  // The client gives up after 300 ms, as this answer has no end of its own. The timedOut below
  // comes from that patience and shows that the server kept the connection open.
  Seen seen = fetch(server, "/h", 300ms);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.header("Content-Length"), "10");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.ending.kind, SocketError::Kind::timedOut);
}

TEST(HttpServer, SilenceSendsNothing) {
  HttpServer server;
  server.on("/quiet", Behaviour::silence());
  Seen seen = fetch(server, "/quiet", 300ms);
  EXPECT_EQ(seen.head, "");
  EXPECT_EQ(seen.ending.kind, SocketError::Kind::timedOut);
  // The hit proves the request was read, so the empty head is deliberate silence and not a lost
  // request.
  EXPECT_EQ(server.hits("/quiet"), 1);
}

TEST(HttpServer, EndlessBodyStopsAtItsCap) {
  HttpServer server;
  server.on("/e", Behaviour::endless(3u << 20));
  Seen seen = fetch(server, "/e");
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.header("Content-Length"), "<none>");
  // The cap is 3 MiB, 3145728 body bytes, after which the connection must end in order.
  EXPECT_EQ(seen.body.size(), 3u << 20);
  EXPECT_FALSE(seen.ending) << seen.ending.describe();
}

// Every behaviour here would hold its connection for hours: stopping has to cut them short. Should
// it wait for any of them instead, the suite's time limit ends the run as a failure.
TEST(HttpServer, StopsWhileClientsHoldStalledConnections) {
  // Held by pointer so that the server can be destroyed in mid-test while the client sockets are
  // still open.
  auto server = std::make_unique<HttpServer>();
  server->on("/quiet", Behaviour::silence());
  server->on("/stall", Behaviour::stallAfterHeaders().withBody("x"));
  server->on("/slow", Behaviour::trickle(std::chrono::hours(1)).withBody("xyz"));
  server->on("/endless", Behaviour::endless());
  server->on("/late", Behaviour::status(200, "x").delayedBy(std::chrono::hours(1)));

  const std::string targets[] = {"/quiet", "/stall", "/slow", "/endless", "/late"};
  TcpStream clients[5];
  for (int i = 0; i < 5; ++i) {
    SocketError error = clients[i].connectLoopback(server->port(), {nullptr, 2000ms});
    ASSERT_FALSE(error) << error.describe();
    sendRequest(clients[i], server->port(), targets[i]);
  }
  TcpStream silent;  // connected, but never a byte of a request
  ASSERT_FALSE(silent.connectLoopback(server->port(), {nullptr, 2000ms}));
  // Five and not six: the silent client never sends a head, so it is never logged. Waiting for the
  // log makes sure that the other five are being answered before the server stops.
  ASSERT_TRUE(eventually([&] { return server->requests().size() == 5; }));
  // None of the clients reads, so the endless body fills every buffer on the way and its sender
  // waits.
  std::this_thread::sleep_for(300ms);

  server.reset();

  // Each connection ended with the server: nothing is left holding it open.
  char buffer[64 * 1024];
  for (TcpStream& client : clients) {
    // Data already buffered, above all from the endless body, may come before the end, so one read
    // isn't enough. Either an error or an orderly end will do; a timeout means the connection
    // outlived the server. The round limit keeps the loop finite.
    for (int round = 0; round < 10000; ++round) {
      auto got = client.recvSome(buffer, sizeof buffer, {nullptr, 2000ms});
      ASSERT_NE(got.error.kind, SocketError::Kind::timedOut);
      if (got.error || got.bytes == 0) break;
    }
  }
}

TEST(HttpServer, AnswersABadRequestLine) {
  HttpServer server;
  TcpStream stream;
  ASSERT_FALSE(stream.connectLoopback(server.port()));
  // Sent by hand because sendRequest always builds a well-formed line. The blank line completes
  // the head, so the server has a whole request to judge and needn't wait for more.
  ASSERT_FALSE(stream.sendAll(std::string("NONSENSE\r\n\r\n")));
  char buffer[1024];
  auto got = stream.recvSome(buffer, sizeof buffer, {nullptr, 2000ms});
  ASSERT_FALSE(got.error) << got.error.describe();
  EXPECT_EQ(std::string(buffer, got.bytes).substr(0, 12), "HTTP/1.1 400");
}

}  // namespace
