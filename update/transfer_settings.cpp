#include "update/transfer_settings.h"

#include <curl/curl.h>

#include "platform/build_target.h"
#include "update/download.h"
#include "update/limits.h"
#include "update/tls_trust.h"

namespace update {

namespace {

constexpr long kReceiveBlock = 512L * 1024;

// Verbose output stays on, so that a debugger's hook can see the transfer, but leads nowhere: on
// Linux stderr carries the launcher's own unattended lines.
int discardDebug(CURL*, curl_infotype, char*, size_t, void*) { return 0; }

}  // namespace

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
                  // Operators and their CDNs tell launcher traffic and its versions apart by it.
                  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().c_str()) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L) == CURLE_OK &&
                  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, discardDebug) == CURLE_OK;
  // Larger receive blocks only save calls on fast links: a refusal changes nothing else.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBlock);
  return ok;
}

}  // namespace update
