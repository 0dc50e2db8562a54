// What a transfer trusts on TLS, and where its redirects may lead. Certificate and host-name
// checks are always on; an https address is never followed onto plain http.
#pragma once

#include <string>

#include "platform/system_roots.h"

namespace update {

// The extra certificate authorities (a PEM file) trusted for the launcher's servers, from
// BRANNOCK_CA_FILE; empty: the system's store alone. Read once, at first use, for the life of the
// process.
const std::string& extraCaFile();

// True when `address` begins with "https://" (in any case).
bool isHttpsAddress(const std::string& address);

// Sets on `curl` (a CURL*) the trust of a request for `address`: the peer's certificate and host
// name checked, `caFile` trusted when not empty, and redirects of an https address to https only
// (of an http address to either). Without a CA file, `ownRoots` (PEM; see
// platform::rootsForOwnCheck) when not empty are the roots the library checks chains against
// itself. False when the library refused one; the request must not go out then.
bool applyTransferTrust(void* curl, const std::string& address, const std::string& caFile = extraCaFile(),
                        const std::string& ownRoots = platform::rootsForOwnCheck());

}  // namespace update
