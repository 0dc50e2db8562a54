#include "tests/support/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// A limit this far out is as good as none, and adding it to now() could overflow.
constexpr std::chrono::hours kForever{24 * 365};
// Large sends go out in pieces so that one call never holds on for long.
constexpr std::size_t kLargestPiece = std::size_t{1} << 20;

SocketError systemError(int code) {
  SocketError error;
  error.code = code;
  error.kind = (code == ECONNRESET || code == ECONNABORTED || code == EPIPE) ? SocketError::Kind::reset
                                                                             : SocketError::Kind::other;
  return error;
}

SocketError kindOnly(SocketError::Kind kind) {
  SocketError error;
  error.kind = kind;
  return error;
}

// One deadline per call, so that waiting again after a spurious wake-up doesn't stretch it.
class Patience {
 public:
  explicit Patience(const WaitLimit& limit) : m_cancel(limit.cancel) {
    if (limit.timeout.count() >= 0 && limit.timeout < kForever) {
      m_bounded = true;
      m_deadline = Clock::now() + limit.timeout;
    }
  }

  // Waits for `events` on the socket. Each round is one slice, so the flag is seen promptly.
  SocketError waitFor(int fd, short events) const {
    for (;;) {
      if (m_cancel && m_cancel->load()) return kindOnly(SocketError::Kind::cancelled);
      auto slice = kWaitSlice;
      if (m_bounded) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
        if (left.count() <= 0) return kindOnly(SocketError::Kind::timedOut);
        slice = std::min(slice, left);
      }
      pollfd entry{fd, events, 0};
      int n = ::poll(&entry, 1, static_cast<int>(slice.count()));
      if (n > 0) return {};  // errors and hang-ups count too: the next call reports them
      if (n < 0 && errno != EINTR) return systemError(errno);
    }
  }

 private:
  const std::atomic<bool>* m_cancel;
  bool m_bounded = false;
  Clock::time_point m_deadline;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

int newSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Small writes (a trickled byte, a header block) go out at once instead of waiting for an ack.
void sendPromptly(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::string SocketError::describe() const {
  switch (kind) {
    case Kind::none:
      return "no error";
    case Kind::cancelled:
      return "cancelled";
    case Kind::timedOut:
      return "timed out";
    case Kind::reset:
      return "connection reset (" + std::system_category().message(code) + ")";
    case Kind::other:
      break;
  }
  return "socket error " + std::to_string(code) + " (" + std::system_category().message(code) + ")";
}

SocketError TcpStream::connectLoopback(std::uint16_t port, WaitLimit limit) {
  close();
  int fd = newSocket();
  if (fd < 0) return systemError(errno);
  TcpStream owner(fd);  // closes the socket on every early return
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return systemError(errno);
    if (SocketError waited = Patience(limit).waitFor(fd, POLLOUT)) return waited;
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return systemError(errno);
    if (failure != 0) return systemError(failure);
  }
  sendPromptly(fd);
  *this = std::move(owner);
  return {};
}

SocketError TcpStream::sendAll(const void* data, std::size_t size, WaitLimit limit) {
  if (!isOpen()) return systemError(EBADF);
  Patience patience(limit);
  const char* next = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    ssize_t n = ::send(fdOf(m_handle), next, std::min(left, kLargestPiece), MSG_NOSIGNAL);
    if (n > 0) {
      next += n;
      left -= static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (SocketError waited = patience.waitFor(fdOf(m_handle), POLLOUT)) return waited;
    } else if (n < 0 && errno != EINTR) {
      return systemError(errno);
    }
  }
  return {};
}

TcpStream::Received TcpStream::recvSome(void* buffer, std::size_t size, WaitLimit limit) {
  Received result;
  if (!isOpen()) {
    result.error = systemError(EBADF);
    return result;
  }
  Patience patience(limit);
  for (;;) {
    ssize_t n = ::recv(fdOf(m_handle), buffer, size, 0);
    if (n >= 0) {
      result.bytes = static_cast<std::size_t>(n);
      return result;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if ((result.error = patience.waitFor(fdOf(m_handle), POLLIN))) return result;
    } else if (errno != EINTR) {
      result.error = systemError(errno);
      return result;
    }
  }
}

SocketError TcpStream::shutdownWrite() {
  if (::shutdown(fdOf(m_handle), SHUT_WR) != 0) return systemError(errno);
  return {};
}

void TcpStream::close() {
  if (m_handle == kInvalid) return;
  ::close(fdOf(m_handle));
  m_handle = kInvalid;
}

void TcpStream::abort() {
  if (m_handle == kInvalid) return;
  linger hard{1, 0};  // on: a zero wait turns the close into a reset
  ::setsockopt(fdOf(m_handle), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

SocketError TcpListener::listenLoopback(std::uint16_t port) {
  close();
  int fd = newSocket();
  if (fd < 0) return systemError(errno);
  TcpStream owner(fd);
  // A port asked for again (a server back after an outage) may still have connections of the
  // last listener waiting out their time.
  const int on = 1;
  if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return systemError(errno);
  if (::listen(fd, SOMAXCONN) != 0) return systemError(errno);
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return systemError(errno);
  m_port = ntohs(address.sin_port);
  m_handle = owner.m_handle;
  owner.m_handle = TcpStream::kInvalid;
  return {};
}

SocketError TcpListener::accept(TcpStream& connection, WaitLimit limit) {
  if (!isOpen()) return systemError(EBADF);
  Patience patience(limit);
  for (;;) {
    int fd = ::accept4(fdOf(m_handle), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      sendPromptly(fd);
      connection = TcpStream(fd);
      return {};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (SocketError waited = patience.waitFor(fdOf(m_handle), POLLIN)) return waited;
    } else if (errno != EINTR && errno != ECONNABORTED) {  // a caller who left before we took the call
      return systemError(errno);
    }
  }
}

void TcpListener::close() {
  if (m_handle == TcpStream::kInvalid) return;
  ::close(fdOf(m_handle));
  m_handle = TcpStream::kInvalid;
  m_port = 0;
}

}  // namespace testing_support
