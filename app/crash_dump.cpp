#include "app/crash_dump.h"

namespace {

// Appends `value` in decimal with at least `width` digits; stops at the end of the buffer.
void appendNumber(char*& out, char* end, long long value, int width) {
  char digits[24];
  int n = 0;
  unsigned long long v =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  if (value < 0 && out < end) *out++ = '-';
  while (n > 0 && out < end) *out++ = digits[--n];
}

void appendText(char*& out, char* end, const char* text) {
  while (*text && out < end) *out++ = *text++;
}

}  // namespace

// Runs inside the crash signal handler elsewhere than Windows: plain stores only, no stdio.
void crashDumpName(const platform::LocalTime& time, std::uint32_t pid, char* buffer, std::size_t size) {
  if (size == 0) return;
  char* out = buffer;
  char* end = buffer + size - 1;
  appendText(out, end, "Dump-");
  appendNumber(out, end, time.year, 4);
  const int rest[] = {time.month, time.day, time.hour, time.minute, time.second};
  for (int part : rest) {
    appendText(out, end, "-");
    appendNumber(out, end, part, 2);
  }
  appendText(out, end, "-");
  appendNumber(out, end, static_cast<std::int32_t>(pid), 1);
  appendText(out, end, ".dmp");
  *out = '\0';
}
