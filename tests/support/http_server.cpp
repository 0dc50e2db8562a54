/*
 * An HTTP server on the loopback address that answers from a directory, or misbehaves for chosen
 * paths as a test's rules ask. An acceptor thread gives each connection a thread of its own, which
 * runs serve() until the connection is done. serve() reads a head, logs the request, copies the
 * matching rule and the settings under the mutex, then picks a body, cuts ranges from it and
 * delivers it without the lock. The test's thread changes rules and reads the log through the same
 * mutex. One stop flag, handed to the socket waits, ends the threads when the server is destroyed.
 */
#include "tests/support/http_server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "tests/support/socket.h"

namespace testing_support {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Counts the blank line that ends the head; a longer head is answered with 431.
constexpr std::size_t kMaxHead = 16 * 1024;
// Past this many live connections a new one is refused, so a runaway client can't exhaust threads.
constexpr std::size_t kMaxConnections = 256;
// The piece size for reading files and for the endless body.
constexpr std::size_t kChunk = 64 * 1024;
// How long the client gets to read the end of a response and close first. Closing while its
// bytes are still unread would reset the connection and could cost it the response's tail.
constexpr milliseconds kLingerAfterResponse{2000};
// Lets the client drain the half body before the reset, so it meets the reset while waiting for
// more. Wine reports a reset that arrives behind unread data as an orderly end.
constexpr milliseconds kPauseBeforeReset{100};
// waitForClient() takes a negative duration as no time limit, so a computed remainder must not go
// below zero on its way to a wait.
constexpr milliseconds kForever{-1};

// A code without an entry still gets a phrase, so a test can ask for any number and the status
// line stays well formed.
const char* reasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// HTTP forbids a body (and its length) on these.
bool statusHasBody(int code) { return code >= 200 && code != 204 && code != 304; }

// For 404 both the title and the heading read "404 Not Found".
std::string pageFor(int code) {
  std::string title = std::to_string(code) + " " + reasonPhrase(code);
  return "<html><head><title>" + title + "</title></head><body><h1>" + title + "</h1></body></html>\n";
}

// Folds A to Z by hand, so the result doesn't depend on the locale. Header names are matched with
// it.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A request through a proxy names the whole address ("GET http://host:port/path"): its path is
// what follows the host, and the server answers it as its own.
std::string pathOfTarget(const std::string& target) {
  std::string path = target;
  if (path.rfind("http://", 0) == 0) {
    const std::size_t slash = path.find('/', 7);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  // Without a "?" find() gives npos, and substr() then keeps the whole path.
  return path.substr(0, path.find('?'));
}

// -1 lies outside the digit values 0 to 15, so callers can test for a negative result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False on a "%" without two hex digits after it.
bool percentDecode(const std::string& in, std::string& out) {
  // On a false return `out` holds what was decoded up to the bad escape, so callers use it only
  // after true.
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two more characters must follow: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3, so
    // it is refused.
    if (i + 2 >= in.size()) return false;
    int high = hexValue(in[i + 1]);
    int low = hexValue(in[i + 2]);
    if (high < 0 || low < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a slash. fileBelow() gets the decoded text, so an escaped
    // slash separates steps there and an escaped ".." is seen as one.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// Strips spaces and tabs at both ends; a string of nothing else becomes empty.
std::string trimmed(const std::string& s) {
  std::size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  std::size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

// The head without its final blank line; false when it isn't HTTP/1.x.
bool parseHead(const std::string& head, HttpServer::Request& request) {
  std::size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  std::size_t firstSpace = line.find(' ');
  std::size_t secondSpace = firstSpace == std::string::npos ? std::string::npos : line.find(' ', firstSpace + 1);
  // Exactly two spaces are accepted: a target with a bare blank in it, as in "GET /a b HTTP/1.1",
  // makes a third and fails the parse.
  if (secondSpace == std::string::npos || line.find(' ', secondSpace + 1) != std::string::npos) return false;
  request.method = line.substr(0, firstSpace);
  request.target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  if (request.method.empty() || request.target.empty()) return false;
  if (line.compare(secondSpace + 1, std::string::npos, "HTTP/1.0") != 0 &&
      line.compare(secondSpace + 1, std::string::npos, "HTTP/1.1") != 0) {
    return false;
  }
  // readHead() cuts the head before its blank line, so the last header has no line end after it.
  // lineEnd becomes npos there, and the loop stops once that header is stored. A head of the
  // request line alone skips the loop.
  while (lineEnd != std::string::npos) {
    std::size_t begin = lineEnd + 2;
    lineEnd = head.find("\r\n", begin);
    line = head.substr(begin, lineEnd == std::string::npos ? std::string::npos : lineEnd - begin);
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
  }
  return true;
}

// The file's full name below the root, or nothing for a path that could leave the root: a ".."
// step, or a character that Windows would read as a separator or a drive.
std::optional<std::string> fileBelow(std::string root, const std::string& decodedPath) {
  std::string relative;
  std::size_t begin = 0;
  // With <= the empty rest after a final slash is looked at too. The last step sets `end` to the
  // size and `begin` one past it, which ends the loop.
  while (begin <= decodedPath.size()) {
    std::size_t end = decodedPath.find('/', begin);
    if (end == std::string::npos) end = decodedPath.size();
    std::string step = decodedPath.substr(begin, end - begin);
    begin = end + 1;
    // Empty and "." steps vanish, so "//a/./b" comes out as the steps a and b.
    if (step.empty() || step == ".") continue;
    // The length 3 keeps the zero byte in the set; from the literal alone the string would stop
    // before it.
    if (step == ".." || step.find_first_of(std::string("\\:\0", 3)) != std::string::npos) return std::nullopt;
    if (!relative.empty()) relative += platform::kPathSeparator;
    relative += step;
  }
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  // For "/" nothing follows the separator and the name is the root itself. serve() answers 404 for
  // whatever isn't a plain file.
  return root + platform::kPathSeparator + relative;
}

// A strong validator that changes with the content (FNV-1a of the bytes, and their count).
std::string entityTag(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  // The quotes belong to the tag: If-Range is compared with this string whole, quotes included.
  return "\"" + std::to_string(bytes.size()) + "-" + std::to_string(hash) + "\"";
}

// "bytes=N-", the only form of Range a download continues with.
bool openRangeStart(const std::string& range, std::uint64_t& from) {
  const std::string prefix = "bytes=";
  // The size must allow one digit and the dash after the prefix: "bytes=5-" has 8 characters and
  // passes, "bytes=-" has 7 and doesn't.
  if (range.compare(0, prefix.size(), prefix) != 0 || range.size() < prefix.size() + 2 || range.back() != '-')
    return false;
  const std::string digits = range.substr(prefix.size(), range.size() - prefix.size() - 1);
  // A list such as "bytes=0-9,20-" also ends in a dash; its comma and inner dash are caught here.
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  // A number too large for the type makes stoull throw, which serveConnection() turns into an
  // aborted connection.
  from = std::stoull(digits);
  return true;
}

// "bytes=a-b,c-d,...": closed ranges, as a file is built from parts of it. Empty when the header
// has another form (or a range ends before it starts).
std::vector<std::pair<std::uint64_t, std::uint64_t>> closedRanges(const std::string& range) {
  const std::string prefix = "bytes=";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  if (range.compare(0, prefix.size(), prefix) != 0) return {};
  // Both ends are inclusive: "bytes=0-3,10-19" gives the pairs 0, 3 and 10, 19. One malformed part
  // empties the whole result, and serve() then treats the header as absent.
  std::size_t at = prefix.size();
  while (at < range.size()) {
    std::size_t end = range.find(',', at);
    if (end == std::string::npos) end = range.size();
    const std::string part = range.substr(at, end - at);
    const std::size_t dash = part.find('-');
    // A dash in first place ("-5") or last place ("5-") leaves one end open and is refused, as is
    // a blank after a comma.
    if (dash == std::string::npos || dash == 0 || dash + 1 == part.size() ||
        part.find_first_not_of("0123456789-") != std::string::npos) {
      return {};
    }
    const std::uint64_t first = std::stoull(part.substr(0, dash));
    const std::uint64_t last = std::stoull(part.substr(dash + 1));
    if (last < first) return {};
    ranges.emplace_back(first, last);
    at = end + 1;
  }
  return ranges;
}

// Files up to this size are read into memory before they are answered.
constexpr std::uint64_t kWholeReadLimit = std::uint64_t{64} << 20;

// What goes out after the head: bytes in memory, or a file read piece by piece.
struct Body {
  // Holds the content whenever `file` is null; sendBody() looks at `file` first.
  std::string bytes;
  std::unique_ptr<platform::InputFile> file;
  // What Content-Length announces. It follows `bytes` after setBytes() and load(), but serve()
  // sets it itself for an opened file and, on purpose, one too high for holdAfterBody.
  std::uint64_t size = 0;
  // Fits the generated pages; serve() changes it for files and for bodies a test supplies.
  std::string contentType = "text/html; charset=utf-8";

  void setBytes(std::string content) {
    bytes = std::move(content);
    size = bytes.size();
  }
  // Reads the whole file into `bytes`, for the deliveries that pick bytes out of the middle.
  void load() {
    // Does nothing when the bytes are already in memory, so serve() can call it for the ranges and
    // again for the delivery.
    if (!file) return;
    std::string content;
    char buffer[kChunk];
    // The end of the file and a read error both stop the loop. The size is then set from what was
    // read, so the announced length still matches the bytes.
    for (std::ptrdiff_t n; (n = file->read(buffer, sizeof buffer)) > 0;)
      content.append(buffer, static_cast<std::size_t>(n));
    file.reset();
    bytes = std::move(content);
    size = bytes.size();
  }
};

}  // namespace

using Behaviour = HttpServer::Behaviour;

// Without a body a code other than 200 gets a generated page, while 200 still serves the file from
// the directory.
Behaviour Behaviour::status(int code, std::optional<std::string> body) {
  Behaviour b;
  b.statusCode = code;
  b.body = std::move(body);
  return b;
}

Behaviour Behaviour::redirect(const std::string& location, int code) {
  Behaviour b;
  b.statusCode = code;
  b.extraHeaders.emplace_back("Location", location);
  return b;
}

// Sends no Content-Length, so the client learns the end of the body from the closing connection.
Behaviour Behaviour::closeDelimited() {
  Behaviour b;
  b.delivery = Delivery::closeDelimited;
  return b;
}

Behaviour Behaviour::silence() {
  Behaviour b;
  b.delivery = Delivery::silence;
  return b;
}

Behaviour Behaviour::stallAfterHeaders() {
  Behaviour b;
  b.delivery = Delivery::stallAfterHeaders;
  return b;
}

// The interval passes before every piece, the first included.
Behaviour Behaviour::trickle(std::chrono::milliseconds interval) {
  Behaviour b;
  b.delivery = Delivery::trickle;
  b.byteInterval = interval;
  return b;
}

Behaviour Behaviour::paced(std::size_t piece, std::chrono::milliseconds interval) {
  Behaviour b = trickle(interval);
  // The delivery loop advances by pieceBytes, and with 0 it would stay at the same byte for good.
  // Pieces of 1000 every 50 ms send a body of 3500 bytes in four pieces, in about 200 ms.
  b.pieceBytes = piece > 0 ? piece : 1;
  return b;
}

// Sends the full body but announces one byte more, so the client goes on waiting for it.
Behaviour Behaviour::holdAfterBody() {
  Behaviour b;
  b.delivery = Delivery::holdAfterBody;
  return b;
}

Behaviour Behaviour::resetMidBody() {
  Behaviour b;
  b.delivery = Delivery::resetMidBody;
  return b;
}

// `cap` bounds the bytes sent, so a client that keeps reading doesn't occupy its thread for ever.
Behaviour Behaviour::endless(std::uint64_t cap) {
  Behaviour b;
  b.delivery = Delivery::endless;
  b.endlessCap = cap;
  return b;
}

// Like the modifiers after it, works on a copy: calls can be chained, and the behaviour they start
// from stays as it was.
Behaviour Behaviour::withBody(std::string bytes) const {
  Behaviour b = *this;
  b.body = std::move(bytes);
  return b;
}

// Appends without looking for the name, so the same header can go out twice.
Behaviour Behaviour::withHeader(const std::string& name, const std::string& value) const {
  Behaviour b = *this;
  b.extraHeaders.emplace_back(name, value);
  return b;
}

// The count of failures given is kept in the server's rule, not here. failingFirst(2, 503) answers
// 503 twice and behaves as configured from the third request on.
Behaviour Behaviour::failingFirst(int count, int status) const {
  Behaviour b = *this;
  b.failFirst = count;
  b.failStatus = status;
  return b;
}

// Once `count` requests have used the rule, the path is served as if it had none. Zero means no
// such limit.
Behaviour Behaviour::forFirst(int count) const {
  Behaviour b = *this;
  b.firstOnly = count;
  return b;
}

// The wait also comes before an error page that failingFirst() asks for.
Behaviour Behaviour::delayedBy(std::chrono::milliseconds wait) const {
  Behaviour b = *this;
  b.delay = wait;
  return b;
}

// Returns the first match, and an empty string when there is none, so a missing header and an
// empty one look the same to the caller.
std::string HttpServer::Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

struct HttpServer::Impl {
  // A behaviour with its progress. The counters change under the mutex, as requests for one path
  // can arrive on several connections at once.
  struct Rule {
    Behaviour behaviour;
    int failed = 0;
    // Counts requests only for a behaviour limited by forFirst().
    int served = 0;
  };
  // Kept behind a pointer because the thread holds its address from before it enters the list
  // until it ends.
  struct Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  enum class Waited { elapsed, clientLeft, stopping };

  mutable std::mutex mutex;  // guards root, rules, log and ranges
  std::string root;
  Ranges ranges = Ranges::none;
  std::atomic<bool> keepAlive{false};
  // Goes up for connections the server takes on; those refused at the limit are left out.
  std::atomic<int> accepted{0};
  std::map<std::string, Rule> rules;
  std::vector<Request> log;

  std::atomic<bool> stopping{false};
  TcpListener listener;
  std::thread acceptor;
  std::list<std::unique_ptr<Connection>> connections;  // the acceptor's, until it has ended

  // The limit for waits that end with the socket's own event or with the server's stop.
  WaitLimit untilStop() const { return {&stopping, kForever}; }

  void acceptLoop();
  void reapFinished();
  void serveConnection(TcpStream stream, Connection* self);
  bool serve(TcpStream& stream);
  bool readHead(TcpStream& stream, std::string& head, bool& tooLarge);
  Waited waitForClient(TcpStream& stream, milliseconds duration);
  void finish(TcpStream& stream);
  bool sendHead(TcpStream& stream, int code, const Body& body, bool withLength,
                const std::vector<std::pair<std::string, std::string>>& extraHeaders, bool keepOpen = false);
  bool sendBody(TcpStream& stream, Body& body);
  // True when the connection stays open for another request.
  bool answerWhole(TcpStream& stream, const Request& request, int code, Body& body,
                   const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});
  bool answerPage(TcpStream& stream, const Request& request, int code,
                  const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});
};

void HttpServer::Impl::acceptLoop() {
  while (!stopping.load()) {
    TcpStream stream;
    SocketError error = listener.accept(stream, untilStop());
    // Has to come before the general error check, which sleeps and tries again.
    if (error.kind == SocketError::Kind::cancelled) break;
    // Done before the limit is tested, so connections that have ended don't count towards it.
    reapFinished();
    if (error) {
      // Out of descriptors or the like: let finishing connections free some, then try again.
      std::this_thread::sleep_for(kWaitSlice);
      continue;
    }
    if (connections.size() >= kMaxConnections) {
      stream.abort();
      continue;
    }
    ++accepted;
    auto connection = std::make_unique<Connection>();
    try {
      // The thread owns the stream from here. It gets the Connection's address to report its end,
      // and the Connection is freed after the join.
      connection->thread = std::thread(&Impl::serveConnection, this, std::move(stream), connection.get());
    } catch (const std::system_error&) {
      continue;  // no thread to be had; the stream was dropped, which closes it
    }
    connections.push_back(std::move(connection));
  }
}

// Runs on the acceptor's thread. `finished` is the last thing a connection's thread sets, so the
// join is short.
void HttpServer::Impl::reapFinished() {
  for (auto it = connections.begin(); it != connections.end();) {
    if ((*it)->finished.load()) {
      (*it)->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::Impl::serveConnection(TcpStream stream, Connection* self) {
  try {
    // serve() returns true only when a whole answer left the connection open for another request.
    while (serve(stream)) {
    }
  } catch (const std::exception&) {
    stream.abort();  // out of memory or the like: the client sees a broken connection
  }
  stream.close();
  // The acceptor may now join this thread and free `self`, so this must stay the last use of it.
  self->finished.store(true);
}

// False with `tooLarge` unset means the client left, the read failed or the server stops, and
// nothing is answered. On a kept connection the client has to wait for its answer before it sends
// the next request, since bytes read together with this head are dropped.
bool HttpServer::Impl::readHead(TcpStream& stream, std::string& head, bool& tooLarge) {
  tooLarge = false;
  char buffer[4096];
  for (;;) {
    auto got = stream.recvSome(buffer, sizeof buffer, untilStop());
    if (got.error || got.bytes == 0) return false;
    // The blank line may be split between two reads. With 100 bytes ending in "\r\n\r" and a "\n"
    // to come, searching from 97 finds it; searching from 100 would miss it.
    std::size_t searchFrom = head.size() < 3 ? 0 : head.size() - 3;
    head.append(buffer, got.bytes);
    std::size_t end = head.find("\r\n\r\n", searchFrom);
    if (end != std::string::npos && end + 4 <= kMaxHead) {
      head.resize(end);  // anything after the head (a request body) is of no interest
      return true;
    }
    // Also reached when the blank line was found but lies past the limit.
    if (head.size() >= kMaxHead) {
      tooLarge = true;
      return false;
    }
  }
}

// Waits by reading and discarding, so a client that goes away is noticed at once. Bytes it sends
// don't end the wait.
HttpServer::Impl::Waited HttpServer::Impl::waitForClient(TcpStream& stream, milliseconds duration) {
  const bool bounded = duration.count() >= 0;
  const auto deadline = bounded ? Clock::now() + duration : Clock::time_point::max();
  char scratch[4096];
  for (;;) {  // ends with the time, the client, or the server's stop; each round reads or waits
    milliseconds left = kForever;
    if (bounded) {
      left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      // The cast drops fractions, so less than a millisecond left counts as elapsed. Returning
      // here also keeps a negative remainder from being passed on as kForever.
      if (left.count() <= 0) return Waited::elapsed;
    }
    // The remaining time is computed anew each round, so a client that keeps sending can't stretch
    // the wait.
    auto got = stream.recvSome(scratch, sizeof scratch, {&stopping, left});
    if (got.error.kind == SocketError::Kind::timedOut) return Waited::elapsed;
    if (got.error.kind == SocketError::Kind::cancelled) return Waited::stopping;
    if (got.error || got.bytes == 0) return Waited::clientLeft;
  }
}

// Ends the sending side, then gives the client time to read the rest and close. If the shutdown
// fails there is nobody to wait for. The socket itself is closed in serveConnection().
void HttpServer::Impl::finish(TcpStream& stream) {
  if (stream.shutdownWrite()) return;
  waitForClient(stream, kLingerAfterResponse);
}

bool HttpServer::Impl::sendHead(TcpStream& stream, int code, const Body& body, bool withLength,
                                const std::vector<std::pair<std::string, std::string>>& extraHeaders, bool keepOpen) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) + "\r\n";
  if (statusHasBody(code)) {
    // Uses body.size, not the bytes at hand, which is what lets a delivery announce more than it
    // sends.
    if (withLength) head += "Content-Length: " + std::to_string(body.size) + "\r\n";
    head += "Content-Type: " + body.contentType + "\r\n";
  }
  for (const auto& [name, value] : extraHeaders) head += name + ": " + value + "\r\n";
  // HTTP/1.1 keeps a connection open unless told otherwise, so staying open needs no header.
  head += keepOpen ? "\r\n" : "Connection: close\r\n\r\n";
  return !stream.sendAll(head, untilStop());
}

bool HttpServer::Impl::sendBody(TcpStream& stream, Body& body) {
  if (!body.file) return !stream.sendAll(body.bytes, untilStop());
  std::string buffer(kChunk, '\0');
  std::uint64_t left = body.size;
  while (left > 0) {  // a file that shrank meanwhile ends it early, and the client sees it short
    // Reads at most what is left of the announced length, so a file that grew meanwhile isn't sent
    // beyond it.
    std::ptrdiff_t n = body.file->read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)));
    if (n <= 0) return false;
    if (stream.sendAll(buffer.data(), static_cast<std::size_t>(n), untilStop())) return false;
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

bool HttpServer::Impl::answerWhole(TcpStream& stream, const Request& request, int code, Body& body,
                                   const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
  // The method is empty when the head was too large to be parsed; the rest of that request is
  // still unread, so such a connection isn't kept.
  const bool keepOpen = keepAlive.load() && !request.method.empty();
  if (!sendHead(stream, code, body, true, extraHeaders, keepOpen)) return false;
  // HEAD gets the same head as GET, Content-Length included, without the body.
  if (request.method != "HEAD" && statusHasBody(code) && !sendBody(stream, body)) return false;
  if (keepOpen) return true;
  finish(stream);
  return false;
}

bool HttpServer::Impl::answerPage(TcpStream& stream, const Request& request, int code,
                                  const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
  Body page;
  page.setBytes(pageFor(code));
  return answerWhole(stream, request, code, page, extraHeaders);
}

// Handles one request and returns true when another may follow. The order decides who wins: a bad
// head is refused before any rule is looked up, the delay comes before a failure page, a test's
// own body comes before a status page, and the directory is asked last. Ranges are cut from the
// chosen body before the delivery sends it.
bool HttpServer::Impl::serve(TcpStream& stream) {
  std::string head;
  bool tooLarge = false;
  Request request;
  if (!readHead(stream, head, tooLarge)) {
    if (tooLarge) answerPage(stream, request, 431);
    return false;
  }
  if (!parseHead(head, request)) {
    answerPage(stream, request, 400);
    return false;
  }

  const std::string rawPath = pathOfTarget(request.target);
  std::string decodedPath;
  const bool decoded = percentDecode(rawPath, decodedPath);
  std::optional<Behaviour> chosen;
  bool failNow = false;
  std::string servedRoot;
  Ranges servedRanges;
  {
    // Covers only the copying. Held during an answer, it would let one stalled client block every
    // other connection and the test's own calls.
    std::lock_guard<std::mutex> lock(mutex);
    // Logged before the answer goes out, so a test that has its response finds the request in the
    // log. Heads that fail to parse aren't logged.
    log.push_back(request);
    servedRoot = root;
    servedRanges = ranges;
    auto rule = rules.find(rawPath);
    // A rule for "/a b" thus also serves a request for "/a%20b", unless a rule for the escaped
    // form exists.
    if (rule == rules.end() && decoded) rule = rules.find(decodedPath);
    if (rule != rules.end()) {
      chosen = rule->second.behaviour;
      // With forFirst(2) the count is 0 and 1 for the first two requests, and the third finds 2
      // and drops the rule. Failures use up turns too: failingFirst(1).forFirst(2) fails once,
      // behaves once, then serves the plain file.
      if (chosen->firstOnly > 0 && rule->second.served++ >= chosen->firstOnly) {
        chosen.reset();  // its turns are over: the plain file from now on
      } else if (rule->second.failed < chosen->failFirst) {
        ++rule->second.failed;
        failNow = true;
      }
    }
  }
  const Behaviour behaviour = chosen.value_or(Behaviour{});

  // A client that leaves during the delay, or the server's stop, ends the connection without an
  // answer.
  if (behaviour.delay.count() > 0 && waitForClient(stream, behaviour.delay) != Waited::elapsed) return false;
  if (failNow) {
    return answerPage(stream, request, behaviour.failStatus);
  }

  Body body;
  // A supplied body goes out for any path and method; neither is checked against the directory.
  if (behaviour.body) {
    body.setBytes(*behaviour.body);
    body.contentType = "application/octet-stream";
  } else if (behaviour.statusCode != 200) {
    body.setBytes(statusHasBody(behaviour.statusCode) ? pageFor(behaviour.statusCode) : std::string());
  } else if (behaviour.delivery != Behaviour::Delivery::endless && behaviour.delivery != Behaviour::Delivery::silence) {
    // A request the directory can't answer gets its error whole, whatever the behaviour says,
    // so that a test that forgot its file fails plainly.
    if (request.method != "GET" && request.method != "HEAD") {
      return answerPage(stream, request, 405, {{"Allow", "GET, HEAD"}});
    }
    if (!decoded || rawPath.empty() || rawPath[0] != '/') {
      return answerPage(stream, request, 400);
    }
    std::optional<std::string> file = fileBelow(servedRoot, decodedPath);
    if (!file) {
      return answerPage(stream, request, 403);
    }
    std::unique_ptr<platform::InputFile> input;
    // With an empty root no file is looked for, and the answer is 404.
    if (!servedRoot.empty() && platform::fileKind(*file) == platform::FileKind::file) {
      input = std::make_unique<platform::InputFile>(*file, platform::InputFile::Share::readWrite);
    }
    // A file that can't be opened also ends up as -1, and so as 404.
    std::int64_t size = input && input->isOpen() ? input->size() : -1;
    if (size < 0) {
      return answerPage(stream, request, 404);
    }
    body.file = std::move(input);
    body.size = static_cast<std::uint64_t>(size);
    body.contentType = "application/octet-stream";
    // Read whole and closed before anything goes out: a test that rewrites the file as soon as
    // its answer arrived must not find it still open here (Windows refuses to replace a file
    // that another program holds open). Only the largest files are streamed.
    if (body.size <= kWholeReadLimit) body.load();
  }

  // A copy, because the tag and the range headers are added for this answer alone.
  auto extra = behaviour.extraHeaders;
  int code = behaviour.statusCode;
  if (servedRanges != Ranges::none && code == 200 && behaviour.delivery != Behaviour::Delivery::endless &&
      behaviour.delivery != Behaviour::Delivery::silence) {
    // The tag is computed over the content and the ranges are cut from memory, so with ranges on
    // even a file above the read limit is loaded whole.
    body.load();
    std::string etag;
    for (const auto& [name, value] : extra) {
      if (equalsIgnoringCase(name, "ETag")) etag = value;  // the test's own validator wins
    }
    if (etag.empty()) {
      etag = entityTag(body.bytes);
      extra.emplace_back("ETag", etag);
    }
    const std::string range = request.header("Range");
    const std::string ifRange = request.header("If-Range");
    std::uint64_t from = 0;
    // An If-Range that doesn't match the tag skips the range: the whole body goes out with 200,
    // and a client holding part of an older file starts over. Settings other than honoured and
    // singleOnly send the tag but ignore Range.
    if ((servedRanges == Ranges::honoured || servedRanges == Ranges::singleOnly) &&
        behaviour.delivery == Behaviour::Delivery::whole && openRangeStart(range, from) &&
        (ifRange.empty() || ifRange == etag)) {
      if (from >= body.size) {
        Body none;
        extra.emplace_back("Content-Range", "bytes */" + std::to_string(body.size));
        return answerWhole(stream, request, 416, none, extra);
      }
      // Built before setBytes() below, which changes body.size. For "bytes=40-" of 100 bytes it
      // reads "bytes 40-99/100", and 60 bytes follow.
      extra.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size - 1) + "/" +
                                              std::to_string(body.size));
      body.setBytes(body.bytes.substr(static_cast<std::size_t>(from)));
      code = 206;
    } else if (const auto parts = closedRanges(range);
               (servedRanges == Ranges::honoured || (servedRanges == Ranges::singleOnly && parts.size() == 1)) &&
               (behaviour.delivery == Behaviour::Delivery::whole ||
                behaviour.delivery == Behaviour::Delivery::trickle ||
                behaviour.delivery == Behaviour::Delivery::holdAfterBody) &&
               !parts.empty() && (ifRange.empty() || ifRange == etag) && parts.back().second < body.size) {
      // The full size, kept because setBytes() replaces body.size. When the last part asked for
      // ends beyond the file, this branch isn't taken and the whole body goes out with 200.
      const std::string size = std::to_string(body.size);
      if (parts.size() == 1) {
        extra.emplace_back("Content-Range", "bytes " + std::to_string(parts[0].first) + "-" +
                                                std::to_string(parts[0].second) + "/" + size);
        // The end is inclusive, hence the + 1: 10-19 takes 10 bytes from offset 10.
        body.setBytes(body.bytes.substr(parts[0].first, parts[0].second - parts[0].first + 1));
      } else {
        // The parts in the order asked, each with its own head, as multipart/byteranges has them.
        const std::string boundary = "3d6b6a416f9b5";
        std::string multipart;
        for (const auto& [first, last] : parts) {
          // The line break before the boundary belongs to the boundary and not to the data of the
          // part before it.
          multipart += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                       std::to_string(first) + "-" + std::to_string(last) + "/" + size + "\r\n\r\n";
          multipart += body.bytes.substr(first, last - first + 1);
        }
        multipart += "\r\n--" + boundary + "--\r\n";
        // The new size takes in the parts' heads and the closing boundary, so Content-Length
        // covers the whole message.
        body.setBytes(std::move(multipart));
        body.contentType = "multipart/byteranges; boundary=" + boundary;
      }
      code = 206;
    }
  }
  // Only the whole delivery can keep the connection open; the others return false and it is
  // closed.
  switch (behaviour.delivery) {
    case Behaviour::Delivery::whole:
      return answerWhole(stream, request, code, body, extra);
    case Behaviour::Delivery::closeDelimited:
      if (sendHead(stream, code, body, false, extra) && sendBody(stream, body)) finish(stream);
      return false;
    case Behaviour::Delivery::silence:
      // Ends when the client gives up or the server stops.
      waitForClient(stream, kForever);
      return false;
    case Behaviour::Delivery::stallAfterHeaders:
      if (sendHead(stream, code, body, true, extra)) waitForClient(stream, kForever);
      return false;
    case Behaviour::Delivery::trickle: {
      // The pieces are taken from memory, so a file still open for streaming has to be read first.
      body.load();
      if (!sendHead(stream, code, body, true, extra)) return false;
      for (std::size_t at = 0; at < body.bytes.size(); at += behaviour.pieceBytes) {
        if (waitForClient(stream, behaviour.byteInterval) != Waited::elapsed) return false;
        // The last piece is whatever remains: 2500 bytes in pieces of 1000 end with 500.
        const std::size_t piece = std::min(behaviour.pieceBytes, body.bytes.size() - at);
        if (stream.sendAll(body.bytes.data() + at, piece, untilStop())) return false;
      }
      finish(stream);
      return false;
    }
    case Behaviour::Delivery::holdAfterBody: {
      body.load();
      // A body of 10 bytes is announced as 11.
      body.size = body.bytes.size() + 1;
      if (!sendHead(stream, code, body, true, extra)) return false;
      if (stream.sendAll(body.bytes.data(), body.bytes.size(), untilStop())) return false;
      waitForClient(stream, kForever);
      return false;
    }
    case Behaviour::Delivery::resetMidBody: {
      body.load();
      if (!sendHead(stream, code, body, true, extra)) return false;
      // The head announces the full length and half of it follows, rounded down: 5 of 11 bytes.
      if (stream.sendAll(body.bytes.data(), body.bytes.size() / 2, untilStop())) return false;
      // The reset is sent only if the client is still there after the pause; otherwise the
      // connection is closed as usual.
      if (waitForClient(stream, kPauseBeforeReset) == Waited::elapsed) stream.abort();
      return false;
    }
    case Behaviour::Delivery::endless: {
      body.contentType = "application/octet-stream";
      if (!sendHead(stream, code, body, false, extra)) return false;
      std::string block(kChunk, '\0');
      // The letters a to z over and over. 65536 isn't a multiple of 26, so a full block ends in
      // "p" and the next starts at "a" again.
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
      for (std::uint64_t sent = 0; sent < behaviour.endlessCap;) {
        // The last piece is cut to the cap: 100000 bytes go out as 65536 and 34464.
        std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), behaviour.endlessCap - sent));
        if (stream.sendAll(block.data(), piece, untilStop())) return false;  // the client left, or the server stops
        sent += piece;
      }
      finish(stream);
      return false;
    }
  }
  return false;
}

// Listening starts before the acceptor's thread does, so a client can connect as soon as the
// constructor returns, and a failure throws while there is no thread to join.
HttpServer::HttpServer(std::string root, std::uint16_t port) : m_impl(std::make_unique<Impl>()) {
  m_impl->root = std::move(root);
  if (SocketError error = m_impl->listener.listenLoopback(port)) {
    throw std::runtime_error("HttpServer can't listen on 127.0.0.1: " + error.describe());
  }
  m_impl->acceptor = std::thread(&Impl::acceptLoop, m_impl.get());
}

// The order matters: the flag ends the waits, joining the acceptor makes sure no connection is
// added any more, and only then may this thread walk the list. Finished connections that weren't
// reaped are joined here too.
HttpServer::~HttpServer() {
  m_impl->stopping.store(true);
  m_impl->acceptor.join();
  for (auto& connection : m_impl->connections) connection->thread.join();
}

// Read once for each whole answer, so it also affects connections that are already open.
void HttpServer::setKeepAlive(bool on) { m_impl->keepAlive.store(on); }

// Counts since the start; clearLog() doesn't reset it. With keep-alive on it can be lower than the
// number of requests.
int HttpServer::connections() const { return m_impl->accepted.load(); }

void HttpServer::setRanges(Ranges ranges) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->ranges = ranges;
}

std::uint16_t HttpServer::port() const { return m_impl->listener.port(); }

std::string HttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

// A request that has already copied the old root is still answered from it.
void HttpServer::setRoot(std::string root) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->root = std::move(root);
}

void HttpServer::on(const std::string& path, Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  // Replaces the rule with its counters, so setting a path again starts its failures and turns
  // from zero.
  m_impl->rules[path] = Impl::Rule{std::move(behaviour), 0};
}

// redirectChain("/a", 3, "/b") sends /a to /a-1, /a-1 to /a-2 and /a-2 to /b. With no hops it sets
// no rule.
void HttpServer::redirectChain(const std::string& first, int hops, const std::string& target) {
  std::string from = first;
  for (int i = 1; i <= hops; ++i) {
    std::string to = i == hops ? target : first + "-" + std::to_string(i);
    on(from, Behaviour::redirect(to));
    from = to;
  }
}

void HttpServer::redirectLoop(const std::string& a, const std::string& b) {
  on(a, Behaviour::redirect(b));
  on(b, Behaviour::redirect(a));
}

// Without its rule the path is served from the directory again; a path that has none is left as it
// is.
void HttpServer::forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->rules.erase(path);
}

void HttpServer::forgetAll() {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->rules.clear();
}

// A copy, so the result doesn't change while the server goes on logging.
std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  return m_impl->log;
}

int HttpServer::hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  int count = 0;
  for (const Request& request : m_impl->log) {
    std::string raw = pathOfTarget(request.target);
    std::string decoded;
    // Matches the path as sent or decoded, without its query, and counts a request once:
    // "/a%20b?x=1" is a hit for "/a%20b" and for "/a b".
    if (raw == path || (percentDecode(raw, decoded) && decoded == path)) ++count;
  }
  return count;
}

// Leaves the rules and their counters alone, so a failingFirst() under way carries on.
void HttpServer::clearLog() {
  std::lock_guard<std::mutex> lock(m_impl->mutex);
  m_impl->log.clear();
}

}  // namespace testing_support
