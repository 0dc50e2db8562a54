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

// Caps on what a server may send for these two documents (bytes): a statement is at most eight
// short lines; a signature file holds one line of 129 bytes per signing key (a threshold of keys
// signs with several), room for 31.
inline constexpr std::int64_t kStatementCap = 4096;
inline constexpr std::int64_t kSignatureCap = 4096;

// The second place a launcher keeps the highest serial it accepted, in the user's data folder
// (platform::userStateFolder), besides ".release-serial" in the installation directory: deleting
// or damaging one of them does not open the door to an older release.
inline constexpr const char* kProfileSerialName = ".ambergrove-release-serial";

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
  // A staged rollout: only devices inside `rolloutPercent` (0 to 100) take the release from this
  // server; -1: every device. `rolloutSeed` picks which devices: the serial of the statement that
  // began the rollout, kept by every renewal, so a device inside a share stays inside as it grows.
  int rolloutPercent = -1;
  std::uint64_t rolloutSeed = 0;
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
// One line of the signature file: the signature as 128 hexadecimal digits and a line end. A file
// signed by several keys holds one such line per key.
std::string signatureOf(const std::string& message, const SecretKey& secretKey);
// How many distinct keys of `keys` signed `message` in `signature` (the signature file's text:
// lines of 128 hexadecimal digits in either case, each ending with LF or CRLF, the last line end
// optional); a line no trusted key made counts for nothing. -1 when the text is not in that form.
int signerCount(const std::string& message, const std::string& signature, const std::vector<PublicKey>& keys);
// True when at least `threshold` distinct keys of `keys` signed `message`.
bool verifySignature(const std::string& message, const std::string& signature, const std::vector<PublicKey>& keys,
                     std::size_t threshold = 1);

// Whether the device with identifier `deviceId` is inside the statement's rollout share: the
// SHA-256 of the seed (decimal), a blank and the identifier, its first eight bytes read as a
// big-endian number, modulo 100, below the percentage. Always true without a rollout.
bool inRolloutShare(const ReleaseStatement& statement, const std::string& deviceId);

// Length and SHA-256 of a file; len -1 when it can't be read.
FileDigest digestOf(const std::string& path);
FileDigest digestOfText(const std::string& text);

// The checks a statement must pass before its server counts: signed by `threshold` distinct keys
// of `keys`, well formed, not expired at `now`, and a serial not lower than `highestSerial`. Empty
// when it passes (and `statement` holds it), else the reason, for a diagnostic line.
std::string refusalOf(const std::string& text, const std::string& signature, const std::vector<PublicKey>& keys,
                      std::int64_t now, std::uint64_t highestSerial, ReleaseStatement& statement,
                      std::size_t threshold = 1);

// The keys this build trusts (BRANNOCK_RELEASE_KEYS at configure time); empty: releases are not
// verified.
const std::vector<PublicKey>& builtInReleaseKeys();
// Their text as configured (update/release_keys.cpp).
const char* builtInReleaseKeyText();
// How many distinct built-in keys must have signed a statement (BRANNOCK_RELEASE_THRESHOLD, 1
// unless configured): with more than one, a single leaked key can't push a release.
std::size_t builtInReleaseThreshold();

}  // namespace update
