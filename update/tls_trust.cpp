#include "update/tls_trust.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>

#include "platform/env.h"

namespace update {

const std::string& extraCaFile() {
  static const std::string file = platform::environmentVariable("BRANNOCK_CA_FILE");
  return file;
}

bool isHttpsAddress(const std::string& address) {
  static const char scheme[] = "https://";
  if (address.size() < std::strlen(scheme)) return false;
  for (size_t i = 0; scheme[i]; ++i) {
    if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i]) return false;
  }
  return true;
}

bool applyTransferTrust(void* handle, const std::string& address, const std::string& caFile,
                        const std::string& ownRoots) {
  CURL* curl = static_cast<CURL*>(handle);
  // The library's defaults, set anyway: a session's handle is reused, and no request of the
  // launcher ever goes out unchecked.
  bool ok =
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      // Mirrors and CDNs redirect to other hosts, and that stays allowed; but what began on
      // TLS must not continue in the clear, where anyone on the path could read or answer
      // it. A plain address may still be redirected to TLS, as before.
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, isHttpsAddress(address) ? "https" : "http,https") == CURLE_OK;
  if (ok && !caFile.empty()) {
    // With OpenSSL the file joins the system's certificate folder, which stays trusted. Schannel
    // checks a chain against the file alone when one is given, and then asks for revocation
    // information that a private CA seldom publishes: a chain that has none is accepted, one that
    // is known to be revoked is still refused.
    ok = curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)) == CURLE_OK;
  } else if (ok && !ownRoots.empty()) {
    // Where the system's TLS layer would accept any certificate (wine), the library checks the
    // chain against the system's roots and the host name itself. The library keeps a copy: the
    // handle may outlive the caller's text.
    curl_blob blob{const_cast<char*>(ownRoots.data()), ownRoots.size(), CURL_BLOB_COPY};
    ok = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
  }
  return ok;
}

}  // namespace update
