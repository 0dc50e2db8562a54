#include "platform/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace platform {
namespace {
std::atomic<DebugSink> g_sink{nullptr};

// Every byte of a formatted line may come from outside (listed paths, server texts). A line break
// inside it would let that text start a line of its own, such as a forged "box:" line of the
// unattended output, and control bytes would reach a terminal as escape sequences; so the line's
// own final line breaks stay and every other control character is written out as \n, \r, \t or
// \xNN. The C1 controls (U+0080 to U+009F, which some terminals obey) are written out as \xNN
// pairs too; all other bytes of 0x80 and above, the UTF-8 of ordinary text, pass unchanged.
// The line breaks that end a line (some lines end in a blank one) start nothing after them.
bool onlyLineBreaksFollow(const unsigned char* p) {
  while (*p == '\n') ++p;
  return *p == '\0';
}

std::size_t escapeControls(const char* line, char* out, std::size_t outSize) {
  static const char kHex[] = "0123456789abcdef";
  std::size_t n = 0;
  auto put = [&](char c) {
    if (n + 1 < outSize) out[n++] = c;
  };
  auto hex = [&](unsigned char c) {
    put('\\');
    put('x');
    put(kHex[c >> 4]);
    put(kHex[c & 0xF]);
  };
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(line); *p; ++p) {
    const unsigned char c = *p;
    if (c == '\n' && onlyLineBreaksFollow(p + 1)) {
      put('\n');
    } else if (c == '\n') {
      put('\\');
      put('n');
    } else if (c == '\r') {
      put('\\');
      put('r');
    } else if (c == '\t') {
      put('\\');
      put('t');
    } else if (c < 0x20 || c == 0x7f) {
      hex(c);
    } else if (c == 0xc2 && p[1] >= 0x80 && p[1] <= 0x9f) {
      hex(c);
      hex(p[1]);
      ++p;
    } else {
      put(static_cast<char>(c));
    }
  }
  out[n] = '\0';
  return n;
}

}  // namespace

DebugSink setDebugSink(DebugSink sink) { return g_sink.exchange(sink); }

}  // namespace platform

void debugLine(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) buffer[0] = '\0';
  buffer[sizeof buffer - 1] = '\0';
  // At most four bytes for each of the 1,023 characters, and the terminating zero.
  char line[sizeof buffer * 4];
  platform::escapeControls(buffer, line, sizeof line);
  if (platform::DebugSink sink = platform::g_sink.load()) {
    sink(line);
  } else {
    platform::writeDebugOutput(line);
  }
}
