/*
 * Computes MD5 through OpenSSL's EVP interface: the constructor starts a digest, update feeds it
 * and finish ends it.
 */
#include "platform/md5.h"

#include <openssl/evp.h>

#include <cstring>

namespace platform {

namespace {
// The storage holds just a pointer to OpenSSL's context; the header's alignas(8) keeps this access
// aligned.
EVP_MD_CTX*& ctxOf(unsigned char* storage) { return *reinterpret_cast<EVP_MD_CTX**>(storage); }
}  // namespace

// OpenSSL is linked in, so there is nothing to look up at run time.
bool Md5Library::load() {
  m_loaded = true;
  return true;
}

Md5Context::Md5Context(const Md5Library&) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    // Null marks a failed start: update then does nothing and finish returns sixteen zero bytes.
    ctx = nullptr;
  }
  ctxOf(m_state) = ctx;
}

Md5Context::~Md5Context() { EVP_MD_CTX_free(ctxOf(m_state)); }

void Md5Context::update(const void* data, std::uint32_t size) {
  if (EVP_MD_CTX* ctx = ctxOf(m_state)) EVP_DigestUpdate(ctx, data, size);
}

std::array<std::uint8_t, 16> Md5Context::finish() {
  std::array<std::uint8_t, 16> out{};
  unsigned int length = 0;
  if (EVP_MD_CTX* ctx = ctxOf(m_state)) EVP_DigestFinal_ex(ctx, out.data(), &length);
  return out;
}

}  // namespace platform
