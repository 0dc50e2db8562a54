// The launcher's status message, {"pid":N, "time":S}, and the "N-S" pair that the client's
// command line carries: the process identifier and the whole seconds of the performance counter,
// formatted one way for both.
#pragma once

#include <cstdint>
#include <string>

namespace ipc {

struct ProcessStamp {
  std::uint32_t pid = 0;     // the process identifier
  std::int32_t seconds = 0;  // low 32 bits of the performance counter's whole seconds
};

// This process, now.
ProcessStamp currentProcessStamp();

// {"pid":4321, "time":98765}: no white space but the one after the comma, plain decimal digits.
std::string statusMessage(const ProcessStamp& stamp);

// 4321-98765
std::string stampArgument(const ProcessStamp& stamp);

// What a channel text says as a status message. Numbers that are missing, not integers or out of
// signed 64-bit range count as 0; integers keep their low 32 bits.
struct StatusFields {
  bool isObject = false;  // parsed as JSON, and the root is an object
  std::uint32_t pid = 0;
  std::uint32_t time = 0;
};

// Parses the text up to its first zero byte as JSON.
StatusFields parseStatusMessage(const std::string& text);

}  // namespace ipc
