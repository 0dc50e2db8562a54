#include "update/transfer_settings.h"

#include <curl/curl.h>

#include <cctype>
#include <optional>
#include <vector>

#include "platform/build_target.h"
#include "platform/env.h"
#include "platform/proxy.h"
#include "update/download.h"
#include "update/limits.h"
#include "update/text_fields.h"
#include "update/tls_trust.h"

namespace update {

namespace {

constexpr long kReceiveBlock = 512L * 1024;

// Verbose output stays on, so that a debugger's hook can see the transfer, but leads nowhere: on
// Linux stderr carries the launcher's own unattended lines.
int discardDebug(CURL*, curl_infotype, char*, size_t, void*) { return 0; }

// The user's own proxy where the system keeps one apart from the environment (Windows' Internet
// Settings), unless *_proxy variables decide; set on every request, since a session's handle
// keeps its options.
bool applyUserProxy(CURL* curl, const std::string& address) {
  if (environmentNamesProxy()) return true;
  const std::optional<platform::ProxySettings> settings = platform::userProxySettings();
  if (!settings) return true;
  return curl_easy_setopt(curl, CURLOPT_PROXY, proxyFor(*settings, address).c_str()) == CURLE_OK;
}

}  // namespace

bool environmentNamesProxy() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    if (!platform::environmentVariable(name).empty()) return true;
  }
  return false;
}

namespace {

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `pattern` with "*" standing for any run of characters, against all of `text`.
bool globMatches(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The host of `address`, lower case, without user, port or IPv6 brackets.
std::string hostOf(const std::string& address) {
  const std::size_t scheme = address.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = address.find_first_of("/?#", start);
  std::string authority = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') return lowercase(authority.substr(1, authority.find(']') - 1));
  return lowercase(authority.substr(0, authority.find(':')));
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    const std::string part = trimmed(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::string proxyFor(const platform::ProxySettings& settings, const std::string& address) {
  const std::string host = hostOf(address);
  for (const std::string& entry : split(settings.bypass, ';')) {
    if (entry == "<local>" ? host.find('.') == std::string::npos && host.find(':') == std::string::npos
                           : globMatches(lowercase(entry), host)) {
      return {};
    }
  }
  const std::string scheme = lowercase(address.substr(0, address.find("://")));
  std::string forAll;
  for (const std::string& entry : split(settings.servers, ';')) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      forAll = entry;
    } else if (lowercase(trimmed(entry.substr(0, equals))) == scheme) {
      return trimmed(entry.substr(equals + 1));
    }
  }
  return forAll;
}

const std::string& userAgent() {
  static const std::string agent =
      std::string("Brannock/") + BRANNOCK_VERSION + " (" + platform::kSystemName + "; " + platform::kMachineName + ")";
  return agent;
}

TransferHandle::TransferHandle(TransferSession* session) {
  m_session = session ? session : TransferSession::current();
  if (m_session) {
    m_curl = m_session->handle();
  } else {
    m_curl = curl_easy_init();
    m_own = true;
  }
}

TransferHandle::~TransferHandle() {
  if (m_own && m_curl) curl_easy_cleanup(static_cast<CURL*>(m_curl));
}

void TransferHandle::settle(int result) {
  if (result == CURLE_OK || m_own || !m_session) return;
  m_session->discardHandle();
  m_curl = nullptr;
}

bool configureTransfer(void* handle, const std::string& address, std::int64_t bytes) {
  CURL* curl = static_cast<CURL*>(handle);
  const bool ok = curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_URL, address.c_str()) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 5L) == CURLE_OK &&
                  // A server trickling just above the low-speed limit can't hold the run for ever;
                  // set on every call, since a session's handle keeps its options.
                  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, transferDeadlineMs(bytes)) == CURLE_OK &&
                  // Addresses come from server lists; only web addresses may be fetched, also after
                  // a redirect (no file://, no other protocols).
                  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                  // Checked certificates, the extra CA file, no way back from https to http.
                  applyTransferTrust(curl, address) &&
                  // This libcurl follows redirects without end by default; a loop would hang the run.
                  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L) == CURLE_OK &&
                  applyUserProxy(curl, address) &&
                  // Operators and their CDNs tell launcher traffic and its versions apart by it.
                  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().c_str()) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, discardDebug) == CURLE_OK;
  // Larger receive blocks only save calls on fast links: a refusal changes nothing else.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBlock);
  return ok;
}

}  // namespace update
