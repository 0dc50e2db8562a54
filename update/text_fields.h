// The fields of the published documents (the release statement, the chunk catalogue): one
// spelling per value, so that a signed text means one thing only. And the two small readings
// that the server's answers, its lists and the publisher's inputs share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace update {

// Exactly `size` digits 0-9 and a-f.
bool isLowerHexText(const std::string& text, std::size_t size);
// A decimal number without sign, leading zero or anything else, at most `limit`.
bool readDecimal(const std::string& text, std::uint64_t limit, std::uint64_t& value);

// `text` without the ASCII white space at its ends.
std::string trimmed(const std::string& text);
// Whether `text` holds `prefix` from `at` on, ASCII letters in either case (HTTP's names and units).
bool startsWithIgnoringCase(const std::string& text, std::size_t at, const char* prefix);

}  // namespace update
