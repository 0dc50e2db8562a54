// Every digest the launcher and the publisher compute, in one place: MD5 (the file list's own,
// through the system's primitives), SHA-256 (what signed releases bind, through libsodium), and
// the text both are written as.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <sodium.h>

#include "platform/md5.h"

namespace files {

// The system's MD5 primitives, loaded once for the process; null when the system has none.
const platform::Md5Library* md5Library();

// One MD5 in progress; unusable (and finish() empty) when the system has no MD5 primitives.
class Md5 {
 public:
  Md5();
  bool usable() const { return m_context.has_value(); }
  void update(const void* data, std::size_t size);
  // The digest as 32 lower-case hexadecimal digits; the empty text when unusable.
  std::string finish();

 private:
  std::optional<platform::Md5Context> m_context;
};

// One SHA-256 in progress.
class Sha256 {
 public:
  // False when libsodium could not start: nothing can be hashed then.
  static bool available();
  Sha256();
  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hexadecimal digits.
  std::string finish();

 private:
  crypto_hash_sha256_state m_state;
};

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits; empty when libsodium can't start.
std::string sha256Of(const std::string& bytes);

// Bytes as lower-case hexadecimal digits, two a byte.
std::string hexOf(const unsigned char* bytes, std::size_t count);
template <std::size_t N>
std::string hexOf(const std::array<std::uint8_t, N>& bytes) {
  return hexOf(bytes.data(), N);
}

// Whether a computed digest is the listed one, whatever the case of either (lists are written by
// hand as often as by tools).
bool sameDigest(const std::string& a, const std::string& b);

}  // namespace files
