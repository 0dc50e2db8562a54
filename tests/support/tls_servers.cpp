/*
 * Lets a test find the running servers, choose what they serve and read back what was asked of
 * them. fromEnvironment reads a state file of "name value" lines and returns a TlsServers only
 * when the paths and the expected ports are all there. The other methods then work through the
 * file system: serve and serveNothing change the site folder, while requests and forgetRequests
 * read and remove the log.
 */
#include "tests/support/tls_servers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "files/fileutil.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace testing_support {

std::string hostPath(const std::string& path) {
  // Where the separator is "/" the path is returned unchanged; otherwise "/tmp/ca.pem" becomes
  // "Z:\tmp\ca.pem".
  if (platform::kPathSeparator == '/') return path;
  // Wine's Z: drive is the host's root.
  std::string named = "Z:" + path;
  for (char& c : named) {
    if (c == '/') c = '\\';
  }
  return named;
}

std::optional<TlsServers> TlsServers::fromEnvironment(std::string* why) {
  const std::string stateFile = platform::environmentVariable("BRANNOCK_TEST_TLS_SERVERS");
  if (stateFile.empty()) {
    *why = "BRANNOCK_TEST_TLS_SERVERS is not set: run this suite through ctest, whose fixture starts the servers";
    return std::nullopt;
  }
  const std::string path = hostPath(stateFile);
  if (!files::isFile(path)) {
    *why = path + " is missing: the servers' fixture (tls_servers_start) did not run or failed";
    return std::nullopt;
  }
  TlsServers servers;
  std::istringstream in(files::readWholeFile(path));
  for (std::string line; std::getline(in, line);) {
    // "name value"; a path may hold blanks.
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    // Only the first blank splits the line: "site /tmp/a b" gives "site" and "/tmp/a b".
    const std::string name = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    if (name == "ca") {
      servers.caFile = hostPath(value);
    } else if (name == "site") {
      servers.site = hostPath(value);
    } else if (name == "log") {
      servers.log = hostPath(value);
    } else if (name != "pid") {
      // Any name not handled above counts as a server with a port, so a new kind of line in the
      // state file needs its own branch.
      servers.ports[name] = static_cast<std::uint16_t>(std::stoul(value));
    }
  }
  // Checking these names here means that origin, which uses ports.at, finds each of them later.
  for (const char* server : {"trusted", "mirror", "other-ca", "wrong-name", "plain"}) {
    if (servers.ports.count(server) == 0) {
      *why = path + " names no port for " + server;
      return std::nullopt;
    }
  }
  if (servers.caFile.empty() || servers.site.empty() || servers.log.empty()) {
    *why = path + " lacks the CA, the site or the log";
    return std::nullopt;
  }
  return servers;
}

std::string TlsServers::origin(const std::string& server, const std::string& host) const {
  return std::string(server == "plain" ? "http://" : "https://") + host + ":" + std::to_string(ports.at(server));
}

std::vector<std::string> TlsServers::requests() const {
  std::vector<std::string> lines;
  // A missing log counts as no requests, which is the state forgetRequests leaves behind.
  std::istringstream in(files::isFile(log) ? files::readWholeFile(log) : std::string());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

void TlsServers::forgetRequests() const { platform::removeFile(log); }

void TlsServers::serveNothing() const {
  std::error_code error;
  // Removes the entries and keeps the folder itself, so the site path stays valid for the servers
  // and for the next copy.
  for (fs::directory_iterator it(fs::u8path(site), error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

void TlsServers::serve(const std::string& folder) const {
  serveNothing();
  std::error_code error;
  // Without an overwrite option, fs::copy fails on a file that already exists, hence the emptying
  // first.
  fs::copy(fs::u8path(folder), fs::u8path(site), fs::copy_options::recursive, error);
  // A failed ASSERT returns from this function only; the calling test goes on unless it checks for
  // the failure.
  ASSERT_FALSE(error) << "copying " << folder << " to " << site << ": " << error.message();
}

}  // namespace testing_support
