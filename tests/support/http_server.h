// An HTTP/1.1 server on 127.0.0.1 for the download tests: it serves a directory, and answers
// chosen paths badly on purpose (errors, redirects, stalls, resets, wrong or endless bodies).
//
// Asked through it as through a proxy (an absolute address on the request line), it answers
// from its own directory, so a test can tell the proxy was used from its log.
//
// It runs from construction to destruction. Each connection has its own thread, and destruction
// ends and joins them all within a fraction of a second, even while a client holds a stalled
// connection. Every answer carries "Connection: close" and the connection ends after it, unless
// keep-alive is switched on (setKeepAlive). Ranges and validators are off unless switched on
// (setRanges).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class HttpServer {
 public:
  // How the answer to one path goes out instead of the plain file. The static functions make
  // the usual cases; the members adjust one, e.g.
  //   server.on("/a.bin", HttpServer::Behaviour::trickle(std::chrono::milliseconds(2000)));
  //   server.on("/b.bin", HttpServer::Behaviour().failingFirst(2));
  //   server.on("/c.bin", HttpServer::Behaviour().withBody("same length, wrong bytes"));
  //   server.on("/d.bin", HttpServer::Behaviour::stallAfterHeaders().forFirst(1));
  struct Behaviour {
    enum class Delivery {
      whole,              // headers with Content-Length, then the body
      closeDelimited,     // no Content-Length: the body ends when the connection does
      silence,            // not a byte, until the client leaves or the server stops
      stallAfterHeaders,  // headers with Content-Length, then silence
      trickle,            // headers with Content-Length, then pieceBytes of the body per
                          // byteInterval (one byte unless paced)
      resetMidBody,       // headers with the full Content-Length, half the body, then a reset
      endless,            // no Content-Length, then a byte pattern (not the file) until the
                          // client leaves or endlessCap bytes have gone
      holdAfterBody,      // headers announcing one byte more than the body, the body (or the
                          // ranges asked for), then silence: an answer that does not end
    };

    int statusCode = 200;
    // Sent instead of the file. Unset: the file below the root, or for a status other than 200 a
    // small HTML page.
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> extraHeaders;  // name, value
    Delivery delivery = Delivery::whole;
    std::chrono::milliseconds byteInterval{2000};
    std::size_t pieceBytes = 1;
    std::uint64_t endlessCap = std::uint64_t{256} << 20;
    // The first failFirst requests get failStatus and a small page; the later ones the rest of
    // this behaviour.
    int failFirst = 0;
    int failStatus = 500;
    // Waited after the request has been read, before anything is sent.
    std::chrono::milliseconds delay{0};
    // When above 0: only the first firstOnly requests get this behaviour; the later ones are
    // answered as if the path had none.
    int firstOnly = 0;

    static Behaviour status(int code, std::optional<std::string> body = std::nullopt);
    // `location` goes out as given: a path ("/b") or a whole URL.
    static Behaviour redirect(const std::string& location, int code = 302);
    static Behaviour closeDelimited();
    static Behaviour silence();
    static Behaviour stallAfterHeaders();
    static Behaviour trickle(std::chrono::milliseconds interval);
    // A slow but steady server: the body in pieces of `piece` bytes, `interval` before each.
    static Behaviour paced(std::size_t piece, std::chrono::milliseconds interval);
    static Behaviour resetMidBody();
    static Behaviour holdAfterBody();
    static Behaviour endless(std::uint64_t cap = std::uint64_t{256} << 20);

    Behaviour withBody(std::string bytes) const;
    Behaviour withHeader(const std::string& name, const std::string& value) const;
    Behaviour failingFirst(int count, int status = 500) const;
    Behaviour delayedBy(std::chrono::milliseconds wait) const;
    Behaviour forFirst(int count) const;
  };

  struct Request {
    std::string method;
    std::string target;                                        // path and query, exactly as on the request line
    std::vector<std::pair<std::string, std::string>> headers;  // name, value, in order
    // The first header of that name, compared without regard to case; empty when there is none.
    std::string header(const std::string& name) const;
  };

  // `root` is a directory (UTF-8, either separator); empty serves nothing but behaviours. It
  // listens at `port`, or at one the system picks (0): a server that is down for a while is one
  // destroyed and made again at its port. Throws std::runtime_error when it can't listen.
  explicit HttpServer(std::string root = {}, std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"
  std::string url(const std::string& target) const { return baseUrl() + target; }

  // Files are read at each request, so tests may rewrite them between requests.
  void setRoot(std::string root);

  // Keep-alive: whole answers leave the connection open for the client's next request.
  void setKeepAlive(bool on);
  // How many connections were accepted so far.
  int connections() const;

  enum class Ranges {
    none,        // no validator, every answer whole (as before)
    honoured,    // an ETag from the content; "Range: bytes=N-" answered 206 unless If-Range differs;
                 // "bytes=a-b,c-d" answered with those parts (multipart/byteranges for several),
                 // also paced or trickled when the path's behaviour says so
    ignored,     // the same ETag, but every answer whole (200), whatever Range asks
    singleOnly,  // as honoured for one range; a request for several is answered whole (200)
  };
  void setRanges(Ranges ranges);

  // Sets the behaviour of one path, e.g. "/files/a.bin" (no query; a query doesn't change
  // which behaviour applies). The path matches as received or percent-decoded.
  void on(const std::string& path, Behaviour behaviour);
  // `hops` redirects in a row: first -> first-1 -> ... -> first-<hops-1> -> target.
  void redirectChain(const std::string& first, int hops, const std::string& target);
  // a -> b -> a -> ...
  void redirectLoop(const std::string& a, const std::string& b);
  void forget(const std::string& path);
  void forgetAll();

  // Every request so far, in order of arrival (a request is logged once its head is read).
  std::vector<Request> requests() const;
  // How many requests named this path, with any query; as received or percent-decoded.
  int hits(const std::string& path) const;
  void clearLog();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace testing_support
