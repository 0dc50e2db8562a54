#include "update/transfer_settings.h"

#include <curl/curl.h>

#include "update/limits.h"
#include "update/tls_trust.h"

namespace update {

namespace {
constexpr long kReceiveBlock = 512L * 1024;
}  // namespace

bool configureTransfer(void* handle, const std::string& address, std::int64_t bytes) {
  CURL* curl = static_cast<CURL*>(handle);
  return curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_URL, address.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 5L) == CURLE_OK &&
         // A server trickling just above the low-speed limit can't hold the run for ever; set on
         // every call, since a session's handle keeps its options.
         curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, transferDeadlineMs(bytes)) == CURLE_OK &&
         // Addresses come from server lists; only web addresses may be fetched, also after a
         // redirect (no file://, no other protocols).
         curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         // Checked certificates, the extra CA file, no way back from https to http.
         applyTransferTrust(curl, address) &&
         // This libcurl follows redirects without end by default; a loop would hang the run.
         curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 30L) == CURLE_OK &&
         // Larger receive blocks: fewer calls per byte on fast links.
         curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBlock) == CURLE_OK;
}

}  // namespace update
