// The one place where a request to a server is set up, whatever it fetches (a whole file, a
// document into memory, byte ranges): which handle carries it, where redirects may lead, how long
// it may take, how a slow server is given up on.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
struct ProxySettings;
}

namespace update {

class TransferSession;

// The library's handle for one request: the session's kept handle (or that of the thread's
// current session, TransferSession::Scope), else one of its own, cleaned up with this object.
class TransferHandle {
 public:
  explicit TransferHandle(TransferSession* session);
  ~TransferHandle();
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  // A CURL*, or null when none can be made.
  void* get() const { return m_curl; }
  // The request's result (a CURLcode): a kept handle whose transfer failed is replaced for the
  // session's next request, so that one failure never carries into the next transfer.
  void settle(int result);

 private:
  TransferSession* m_session = nullptr;
  void* m_curl = nullptr;
  bool m_own = false;
};

// Whether the environment names a proxy (or hosts to reach directly) through the *_proxy and
// no_proxy variables, which libcurl reads itself: then they decide, on every system.
bool environmentNamesProxy();
// The proxy a request of `address` goes through under the user's system settings, "host:port"
// (the scheme's own entry when the settings name one per scheme); empty: directly, because the
// host is on the bypass list or no proxy serves the scheme.
std::string proxyFor(const platform::ProxySettings& settings, const std::string& address);

// What every request names itself with: "Brannock/<version> (<system>; <machine>)", for example
// "Brannock/3.6.0.0 (Windows; x86)".
const std::string& userAgent();

// Sets on `curl` (a CURL*) what every request carries, for a request of `address` that is to
// bring at most `bytes` bytes (-1: unknown, no overall deadline). False when the library refused
// one that matters; the request must not go out then. Hints (the receive block size) may be
// refused without harm.
[[nodiscard]] bool configureTransfer(void* curl, const std::string& address, std::int64_t bytes);

}  // namespace update
