#include "platform/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace platform {
namespace {
std::atomic<DebugSink> g_sink{nullptr};
}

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
  if (platform::DebugSink sink = platform::g_sink.load()) {
    sink(buffer);
  } else {
    platform::writeDebugOutput(buffer);
  }
}
