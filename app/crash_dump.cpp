#include "app/crash_dump.h"

#include <cstdio>

void crashDumpName(const platform::LocalTime& time, std::uint32_t pid, char* buffer, std::size_t size) {
  std::snprintf(buffer, size, "Dump-%04d-%02d-%02d-%02d-%02d-%02d-%d.dmp", time.year, time.month, time.day, time.hour,
                time.minute, time.second, static_cast<int>(pid));
}
