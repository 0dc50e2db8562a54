// The system's trusted root certificates, for a TLS layer that can't be relied on to check a
// server's certificate itself.
#pragma once

#include <string>

namespace platform {

// PEM text of the system's root certificates when the transfers must check servers against them
// on their own; empty where the system's TLS layer checks a certificate it is asked to check
// (Windows' Schannel; OpenSSL on Linux, which is given the system's store anyway). Wine's
// Schannel accepts any certificate when asked to check it itself, so under wine this is the
// roots wine took from its host. Gathered once, at first use.
const std::string& rootsForOwnCheck();

}  // namespace platform
