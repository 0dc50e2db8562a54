/*
 * Strict checks for hex and decimal fields, and looser helpers for trimming and for matching a
 * prefix in either case. The functions share no state.
 */
#include "update/text_fields.h"

#include <cctype>

namespace update {

bool isLowerHexText(const std::string& text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A decimal number without sign, leading zero or anything else: one spelling per value, so that
// the signed text means one thing only.
bool readDecimal(const std::string& text, std::uint64_t limit, std::uint64_t& value) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  // Use value only after a true result: "12x" returns false and leaves 12 in it.
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

std::string trimmed(const std::string& text) {
  const char* space = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  // Some other character exists here, so the second search succeeds too: " a b " gives 3 - 1 + 1 =
  // 3 characters.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool startsWithIgnoringCase(const std::string& text, std::size_t at, const char* prefix) {
  for (std::size_t i = 0; prefix[i]; ++i) {
    // Checked before the character is read: text that ends inside the prefix is a mismatch.
    if (at + i >= text.size() ||
        std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace update
