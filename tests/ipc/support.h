// Shared pieces of the channel tests: names no other test or launcher uses, the helper program, and
// a look at the raw block.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/channel.h"

namespace ipc_testing {

// A namespace suffix of its own on every call ("_t<pid>_<n>_<clock>").
std::string uniqueSuffix();
// A channel base name of its own on every call, in the global name space as the family's are.
std::string uniqueBaseName();

// The helper program beside the test executable.
std::string helperPath();

struct Slot {
  std::uint64_t owner = 0;
  std::int32_t index = 0;
  std::uint32_t reserved = 0;
};
// Decoded from an open record's view.
Slot slotAt(const ipc::SharedChannel& open, std::int64_t position);
// Slots that name `owner` as their owner; every registered slot when `owner` is 0.
int registrations(const ipc::SharedChannel& open, std::uint64_t owner = 0);
// The whole data area of an open record's view.
std::string dataArea(const ipc::SharedChannel& open);

}  // namespace ipc_testing
