// The signed release statement: what the game's operator vouches for in one release. A file server
// publishes it beside the file list with a detached Ed25519 signature; a launcher built with
// release keys takes a server's file list, and runs its installer, only when they match a
// statement that one of those keys signed. Format and keys: docs/releases.md.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "files/digest.h"

namespace update {

// Published by every file server beside the file list.
inline constexpr const char* kStatementName = "tesselRelease.txt";
inline constexpr const char* kSignatureName = "tesselRelease.sig";

// Caps on what a server may send for these two documents (bytes): a statement is seven short lines.
inline constexpr std::int64_t kStatementCap = 4096;
inline constexpr std::int64_t kSignatureCap = 512;

// A file as the statement binds it.
struct FileDigest {
  std::int64_t len = -1;  // -1: unknown (a file that could not be read)
  std::string sha256;     // 64 lower-case hexadecimal digits

  bool operator==(const FileDigest& other) const { return len == other.len && sha256 == other.sha256; }
  bool operator!=(const FileDigest& other) const { return !(*this == other); }
};

struct ReleaseStatement {
  std::string version;       // the release's game version, as the operator names it
  std::uint64_t serial = 0;  // grows with every statement the operator signs
  std::int64_t expires = 0;  // calendar seconds since 1970 (UTC) from which it is no longer valid
  FileDigest list;           // tesselFiles.txt
  FileDigest installer;      // marlInstall.exe
  FileDigest chunks;         // tesselChunks.txt; len -1: the release has no chunk indices
};

using PublicKey = std::array<unsigned char, 32>;
using SecretKey = std::array<unsigned char, 64>;

// The statement's text: the exact bytes that are signed and published.
std::string formatStatement(const ReleaseStatement& statement);
// Reads a statement in exactly the form formatStatement writes; false for anything else.
bool parseStatement(const std::string& text, ReleaseStatement& statement);

// Keys written as 64 hexadecimal digits, separated by ";", "," or white space. False (and no keys)
// when one of them is malformed.
bool parsePublicKeys(const std::string& text, std::vector<PublicKey>& keys);
// Keys and signatures are written as hexadecimal digits, as every digest is.
using files::hexOf;

// A new key pair from the system's random source; false when the library could not start.
bool generateKeyPair(PublicKey& publicKey, SecretKey& secretKey);
// A secret key file's text: the 64-byte secret key (seed, then public key) as 128 hexadecimal
// digits and a line end. Reading it checks that its public half belongs to its seed.
std::string secretKeyText(const SecretKey& secretKey);
bool parseSecretKey(const std::string& text, SecretKey& secretKey, PublicKey& publicKey);
// The signature file's text: the signature as 128 hexadecimal digits and a line end.
std::string signatureOf(const std::string& message, const SecretKey& secretKey);
// True when `signature` (the signature file's text) is a signature of `message` by one of `keys`.
bool verifySignature(const std::string& message, const std::string& signature, const std::vector<PublicKey>& keys);

// Length and SHA-256 of a file; len -1 when it can't be read.
FileDigest digestOf(const std::string& path);
FileDigest digestOfText(const std::string& text);

// The checks a statement must pass before its server counts: signed by one of `keys`, well
// formed, not expired at `now`, and a serial not lower than `highestSerial`. Empty when it passes
// (and `statement` holds it), else the reason, for a diagnostic line.
std::string refusalOf(const std::string& text, const std::string& signature, const std::vector<PublicKey>& keys,
                      std::int64_t now, std::uint64_t highestSerial, ReleaseStatement& statement);

// The keys this build trusts (BRANNOCK_RELEASE_KEYS at configure time); empty: releases are not
// verified.
const std::vector<PublicKey>& builtInReleaseKeys();
// Their text as configured (update/release_keys.cpp).
const char* builtInReleaseKeyText();

}  // namespace update
