// Plain TCP on the loopback interface, in one neutral form for both systems: what the in-process
// test HTTP server and its tests speak. The product talks HTTP through libcurl only.
//
// The calls block the way ordinary socket calls do, but each takes a WaitLimit so that another
// thread can end the wait: by raising a flag, or after a time. A flag is needed because neither
// system offers a safe wake-up from outside. shutdown() does not end a blocked accept, recv or
// send under Wine (and not a blocked accept on Windows). Closing the socket from another thread
// does end it, but the number can be reused at once by a new socket, which the waiting thread
// would then use. So the sockets are non-blocking underneath, and the waits run in short slices
// that look at the flag between them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

struct SocketError {
  enum class Kind {
    none,
    cancelled,  // the WaitLimit's flag was raised
    timedOut,   // the WaitLimit's time ran out
    reset,      // the peer reset or dropped the connection
    other,
  };
  Kind kind = Kind::none;
  int code = 0;  // errno, or WSAGetLastError() on Windows; 0 for cancelled and timedOut

  explicit operator bool() const { return kind != Kind::none; }
  // For test failure messages.
  std::string describe() const;
};

// When a blocked call gives up. The default waits for as long as it takes.
struct WaitLimit {
  const std::atomic<bool>* cancel = nullptr;  // seen within kWaitSlice of being raised
  std::chrono::milliseconds timeout{-1};      // negative: no time limit
};

inline constexpr std::chrono::milliseconds kWaitSlice{25};

class TcpStream {
 public:
  TcpStream() = default;
  ~TcpStream();
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  bool isOpen() const;

  // Connects to 127.0.0.1:port, closing whatever this stream held before.
  SocketError connectLoopback(std::uint16_t port, WaitLimit limit = {});

  // Every byte or an error; after an error an unknown part may have gone out.
  SocketError sendAll(const void* data, std::size_t size, WaitLimit limit = {});
  SocketError sendAll(std::string_view data, WaitLimit limit = {}) { return sendAll(data.data(), data.size(), limit); }

  struct Received {
    std::size_t bytes = 0;  // 0 without an error: the peer ended its side in order
    SocketError error;
  };
  // Waits until some bytes are there and returns them, at most `size`.
  Received recvSome(void* buffer, std::size_t size, WaitLimit limit = {});

  // Ends our side in order; the peer reads the end after whatever was sent.
  SocketError shutdownWrite();
  void close();
  // Closes with a reset instead of the orderly end, dropping anything not yet sent, so that
  // the peer sees the connection break rather than end.
  void abort();

 private:
  friend class TcpListener;
  // A file descriptor, or a Winsock SOCKET; either system's invalid value reads as -1 here.
  using Handle = std::intptr_t;
  static constexpr Handle kInvalid = -1;
  explicit TcpStream(Handle handle) : m_handle(handle) {}
  Handle m_handle = kInvalid;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on 127.0.0.1 at `port`, or at one the system picks (0); port() tells which.
  SocketError listenLoopback(std::uint16_t port = 0);
  bool isOpen() const;
  std::uint16_t port() const { return m_port; }

  // Waits for the next connection and hands it over in `connection`.
  SocketError accept(TcpStream& connection, WaitLimit limit = {});
  void close();

 private:
  TcpStream::Handle m_handle = TcpStream::kInvalid;
  std::uint16_t m_port = 0;
};

}  // namespace testing_support
