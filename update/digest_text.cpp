/*
 * Shares one MD5 library and compares digest text character by character, ignoring case.
 */
#include "update/digest_text.h"

#include <cctype>

#include "update/release_statement.h"

namespace update {

const platform::Md5Library* md5Library() {
  static platform::Md5Library library;
  // A failed load is remembered too: later calls return null without retrying.
  static const bool loaded = library.load();
  return loaded ? &library : nullptr;
}

std::string hexOfDigest(const std::uint8_t* bytes, std::size_t count) { return hexOf(bytes, count); }

bool sameDigest(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace update
