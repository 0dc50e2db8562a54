// The name of the dump file a crash leaves in the current directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/program.h"

// "Dump-%04d-%02d-%02d-%02d-%02d-%02d-%d.dmp" with the local date and time and the process id,
// formatted into `buffer` (128 characters where the filter calls it). Async-signal-safe: the crash
// filter calls it inside its signal handler elsewhere than Windows.
void crashDumpName(const platform::LocalTime& time, std::uint32_t pid, char* buffer, std::size_t size);
