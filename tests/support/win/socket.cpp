#include "tests/support/socket.h"

#include "platform/win/win32.h"  // before any other system header

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// A limit this far out is as good as none, and adding it to now() could overflow.
constexpr std::chrono::hours kForever{24 * 365};
// Winsock counts in int; large sends go out in pieces so that one call never holds on for long.
constexpr std::size_t kLargestPiece = std::size_t{1} << 20;

SocketError systemError(int code) {
  SocketError error;
  error.code = code;
  error.kind = (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAENETRESET) ? SocketError::Kind::reset
                                                                                          : SocketError::Kind::other;
  return error;
}

SocketError lastError() { return systemError(WSAGetLastError()); }

SocketError kindOnly(SocketError::Kind kind) {
  SocketError error;
  error.kind = kind;
  return error;
}

// Once per process; Winsock stays up until the process ends.
int winsockStartup() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

SOCKET socketOf(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

enum class Direction { read, write };

// One deadline per call, so that waiting again after a spurious wake-up doesn't stretch it.
//
// The wait goes through an event object (WSAEventSelect) rather than select() on purpose: Wine 8's
// server aborts on an assertion when a select() with a finite timeout is satisfied and its timeout
// runs out before the waiting thread has collected the result. Short slices make that likely.
class Patience {
 public:
  explicit Patience(const WaitLimit& limit) : m_cancel(limit.cancel) {
    if (limit.timeout.count() >= 0 && limit.timeout < kForever) {
      m_bounded = true;
      m_deadline = Clock::now() + limit.timeout;
    }
  }
  ~Patience() {
    if (m_event != WSA_INVALID_EVENT) WSACloseEvent(m_event);
  }
  Patience(const Patience&) = delete;
  Patience& operator=(const Patience&) = delete;

  // Waits one slice at most, or less when the socket becomes ready, and leaves the retry to the
  // caller. A retry that fails again re-arms the event, so no readiness is missed even if it came
  // between the wait's end and the taking of the recorded events.
  SocketError waitFor(SOCKET s, Direction direction) {
    if (m_cancel && m_cancel->load()) return kindOnly(SocketError::Kind::cancelled);
    auto slice = kWaitSlice;
    if (m_bounded) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
      if (left.count() <= 0) return kindOnly(SocketError::Kind::timedOut);
      slice = std::min(slice, left);
    }
    if (m_event == WSA_INVALID_EVENT && (m_event = WSACreateEvent()) == WSA_INVALID_EVENT) return lastError();
    const long wanted =
        direction == Direction::read ? (FD_READ | FD_ACCEPT | FD_CLOSE) : (FD_WRITE | FD_CONNECT | FD_CLOSE);
    WSAResetEvent(m_event);
    if (::WSAEventSelect(s, m_event, wanted) != 0) return lastError();
    DWORD waited = WaitForSingleObject(m_event, static_cast<DWORD>(slice.count()));
    WSANETWORKEVENTS seen;
    ::WSAEnumNetworkEvents(s, m_event, &seen);  // takes the recorded events, so each fires once
    ::WSAEventSelect(s, nullptr, 0);            // the socket stays non-blocking
    if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) return systemError(static_cast<int>(GetLastError()));
    return {};
  }

 private:
  const std::atomic<bool>* m_cancel;
  bool m_bounded = false;
  Clock::time_point m_deadline;
  WSAEVENT m_event = WSA_INVALID_EVENT;
};

enum class ConnectState { pending, connected, failed };

// A look without waiting: a zero timeout is the one select() that Wine's server can't trip over,
// and a failed connect shows in the exception set only.
ConnectState connectState(SOCKET s) {
  fd_set writable;
  writable.fd_count = 1;
  writable.fd_array[0] = s;
  fd_set failed;
  failed.fd_count = 1;
  failed.fd_array[0] = s;
  timeval now{0, 0};
  if (::select(0, nullptr, &writable, &failed, &now) == SOCKET_ERROR) return ConnectState::failed;
  if (failed.fd_count > 0) return ConnectState::failed;
  return writable.fd_count > 0 ? ConnectState::connected : ConnectState::pending;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Non-blocking underneath, and kept from the child processes that the launcher starts.
bool prepare(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) return false;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return true;
}

SOCKET newSocket() {
  SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET && !prepare(s)) {
    int code = WSAGetLastError();
    ::closesocket(s);
    WSASetLastError(code);
    return INVALID_SOCKET;
  }
  return s;
}

// Small writes (a trickled byte, a header block) go out at once instead of waiting for an ack.
void sendPromptly(SOCKET s) {
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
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
      return "connection reset (Winsock error " + std::to_string(code) + ")";
    case Kind::other:
      break;
  }
  return "Winsock error " + std::to_string(code);
}

SocketError TcpStream::connectLoopback(std::uint16_t port, WaitLimit limit) {
  close();
  if (int code = winsockStartup()) return systemError(code);
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return lastError();
  TcpStream owner(static_cast<Handle>(s));  // closes the socket on every early return
  sockaddr_in address = loopback(port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return lastError();
    Patience patience(limit);
    for (;;) {  // ends with the connection, its failure, or the limit
      if (SocketError waited = patience.waitFor(s, Direction::write)) return waited;
      ConnectState state = connectState(s);
      if (state == ConnectState::failed) {
        int failure = 0;
        int length = sizeof failure;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length) != 0) return lastError();
        return systemError(failure != 0 ? failure : WSAECONNREFUSED);
      }
      if (state == ConnectState::connected) break;
    }
  }
  sendPromptly(s);
  *this = std::move(owner);
  return {};
}

SocketError TcpStream::sendAll(const void* data, std::size_t size, WaitLimit limit) {
  if (!isOpen()) return systemError(WSAENOTSOCK);
  SOCKET s = socketOf(m_handle);
  Patience patience(limit);
  const char* next = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    int n = ::send(s, next, static_cast<int>(std::min(left, kLargestPiece)), 0);
    if (n > 0) {
      next += n;
      left -= static_cast<std::size_t>(n);
    } else if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
      if (SocketError waited = patience.waitFor(s, Direction::write)) return waited;
    } else if (n == SOCKET_ERROR && WSAGetLastError() != WSAEINTR) {
      return lastError();
    }
  }
  return {};
}

TcpStream::Received TcpStream::recvSome(void* buffer, std::size_t size, WaitLimit limit) {
  Received result;
  if (!isOpen()) {
    result.error = systemError(WSAENOTSOCK);
    return result;
  }
  SOCKET s = socketOf(m_handle);
  Patience patience(limit);
  int want = static_cast<int>(std::min(size, kLargestPiece));
  for (;;) {
    int n = ::recv(s, static_cast<char*>(buffer), want, 0);
    if (n >= 0) {
      result.bytes = static_cast<std::size_t>(n);
      return result;
    }
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
      if ((result.error = patience.waitFor(s, Direction::read))) return result;
    } else if (code != WSAEINTR) {
      result.error = systemError(code);
      return result;
    }
  }
}

SocketError TcpStream::shutdownWrite() {
  if (::shutdown(socketOf(m_handle), SD_SEND) != 0) return lastError();
  return {};
}

void TcpStream::close() {
  if (m_handle == kInvalid) return;
  ::closesocket(socketOf(m_handle));
  m_handle = kInvalid;
}

void TcpStream::abort() {
  if (m_handle == kInvalid) return;
  linger hard;
  hard.l_onoff = 1;  // with a zero wait, the close becomes a reset
  hard.l_linger = 0;
  ::setsockopt(socketOf(m_handle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  close();
}

SocketError TcpListener::listenLoopback(std::uint16_t port) {
  close();
  if (int code = winsockStartup()) return systemError(code);
  SOCKET s = newSocket();
  if (s == INVALID_SOCKET) return lastError();
  TcpStream owner(static_cast<TcpStream::Handle>(s));
  // No other program may bind the same port with SO_REUSEADDR and take our connections.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in address = loopback(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return lastError();
  if (::listen(s, SOMAXCONN) != 0) return lastError();
  int length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return lastError();
  m_port = ntohs(address.sin_port);
  m_handle = owner.m_handle;
  owner.m_handle = TcpStream::kInvalid;
  return {};
}

SocketError TcpListener::accept(TcpStream& connection, WaitLimit limit) {
  if (!isOpen()) return systemError(WSAENOTSOCK);
  SOCKET listening = socketOf(m_handle);
  Patience patience(limit);
  for (;;) {
    SOCKET s = ::accept(listening, nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      if (!prepare(s)) {
        SocketError failed = lastError();
        ::closesocket(s);
        return failed;
      }
      sendPromptly(s);
      connection = TcpStream(static_cast<TcpStream::Handle>(s));
      return {};
    }
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
      if (SocketError waited = patience.waitFor(listening, Direction::read)) return waited;
    } else if (code != WSAEINTR && code != WSAECONNRESET) {  // a caller who left before we took the call
      return systemError(code);
    }
  }
}

void TcpListener::close() {
  if (m_handle == TcpStream::kInvalid) return;
  ::closesocket(socketOf(m_handle));
  m_handle = TcpStream::kInvalid;
  m_port = 0;
}

}  // namespace testing_support
