/*
 * A move takes the handle and leaves kInvalid behind, which close() skips, so a socket is closed
 * once, by the object that holds it last. Streams and listeners work alike, except that a
 * listener's port travels with its handle.
 */
#include "tests/support/socket.h"

// Ownership of the socket handles: the same on every system.
namespace testing_support {

TcpStream::~TcpStream() { close(); }

TcpStream::TcpStream(TcpStream&& other) noexcept : m_handle(other.m_handle) { other.m_handle = kInvalid; }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // Without this check, a move onto itself would close the socket it should keep.
  if (this != &other) {
    close();
    m_handle = other.m_handle;
    other.m_handle = kInvalid;
  }
  return *this;
}

bool TcpStream::isOpen() const { return m_handle != kInvalid; }

TcpListener::~TcpListener() { close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept : m_handle(other.m_handle), m_port(other.m_port) {
  other.m_handle = TcpStream::kInvalid;
  other.m_port = 0;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    m_handle = other.m_handle;
    m_port = other.m_port;
    other.m_handle = TcpStream::kInvalid;
    other.m_port = 0;
  }
  return *this;
}

bool TcpListener::isOpen() const { return m_handle != TcpStream::kInvalid; }

}  // namespace testing_support
