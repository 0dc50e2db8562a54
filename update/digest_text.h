// Digests computed while bytes are written (a download, a file built from parts), and how they
// are compared with the listed ones.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/md5.h"

namespace update {

// The MD5 primitives, loaded once for the process; null when the system has none.
const platform::Md5Library* md5Library();

// A digest as lower-case hexadecimal digits.
std::string hexOfDigest(const std::uint8_t* bytes, std::size_t count);
template <std::size_t N>
std::string hexOfDigest(const std::array<std::uint8_t, N>& digest) {
  return hexOfDigest(digest.data(), N);
}

// Whether a computed digest is the listed one, whatever the case of either.
bool sameDigest(const std::string& a, const std::string& b);

}  // namespace update
