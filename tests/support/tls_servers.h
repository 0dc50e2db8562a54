// The HTTPS servers on 127.0.0.1 that tests/support/tls_servers.py runs for a suite (a ctest
// fixture starts them before the suite and stops them after it), as the suite's own system names
// them: on the Windows lane the suite runs under wine and reaches the host's files through Z:.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct TlsServers {
  std::string caFile;  // the test CA's certificate, PEM
  std::string site;    // the folder every server serves
  std::string log;     // one line per request: "<server> <path>"
  // trusted, mirror, other-ca, wrong-name (HTTPS) and plain (HTTP)
  std::map<std::string, std::uint16_t> ports;

  // From the file BRANNOCK_TEST_TLS_SERVERS names; nothing, and `why` says what is missing, when
  // the suite runs without its fixture.
  static std::optional<TlsServers> fromEnvironment(std::string* why);

  // "https://<host>:<port>" of a server ("http://" for the plain one).
  std::string origin(const std::string& server, const std::string& host = "localhost") const;

  // The requests so far, in order; forgetRequests starts the log afresh.
  std::vector<std::string> requests() const;
  void forgetRequests() const;

  // Empties the served folder, then copies the tree below `folder` into it.
  void serve(const std::string& folder) const;
  void serveNothing() const;
};

// A path of the host running the tests as the running system names it.
std::string hostPath(const std::string& path);

}  // namespace testing_support
