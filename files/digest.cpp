/*
 * Computes MD5 and SHA-256 piece by piece and turns raw digests into hexadecimal text. Both
 * classes are used in the same order: construct, update as often as needed, then finish once. MD5
 * rests on a system library loaded at first use, SHA-256 on libsodium's start.
 */
#include "files/digest.h"

#include <cctype>

namespace files {

const platform::Md5Library* md5Library() {
  static platform::Md5Library library;
  // The static runs the load once, even with several threads calling; a failed load is remembered
  // too and not tried again.
  static const bool loaded = library.load();
  return loaded ? &library : nullptr;
}

Md5::Md5() {
  if (const platform::Md5Library* library = md5Library()) m_context.emplace(*library);
}

void Md5::update(const void* data, std::size_t size) {
  if (!m_context) return;
  // The primitives take 32-bit counts: a larger block goes in pieces.
  const auto* bytes = static_cast<const unsigned char*>(data);
  constexpr std::size_t kMostAtOnce = std::size_t{1} << 30;
  while (size > 0) {
    // 2.5 GiB goes as 1 GiB, 1 GiB and 0.5 GiB, so the cast below never cuts a count.
    const std::size_t piece = size < kMostAtOnce ? size : kMostAtOnce;
    m_context->update(bytes, static_cast<std::uint32_t>(piece));
    bytes += piece;
    size -= piece;
  }
}

std::string Md5::finish() { return m_context ? hexOf(m_context->finish()) : std::string(); }

bool Sha256::available() {
  // sodium_init returns 1 when already started, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Sha256::Sha256() {
  available();
  crypto_hash_sha256_init(&m_state);
}

void Sha256::update(const void* data, std::size_t size) {
  crypto_hash_sha256_update(&m_state, static_cast<const unsigned char*>(data), static_cast<unsigned long long>(size));
}

std::string Sha256::finish() {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&m_state, digest.data());
  return hexOf(digest);
}

std::string sha256Of(const std::string& bytes) {
  if (!Sha256::available()) return {};
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

std::string hexOf(const unsigned char* bytes, std::size_t count) {
  // One character extra for the zero sodium_bin2hex writes: 32 bytes need 65, and 64 remain after
  // pop_back.
  std::string text(2 * count + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, count);
  text.pop_back();
  return text;
}

bool sameDigest(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace files
