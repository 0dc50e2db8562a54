/*
 * Makes names that keep concurrent tests off each other's channels, and decodes a channel's raw
 * block without going through its own readers. The block is read as one leading byte, then slots
 * of 16 bytes, then the data area.
 */
#include "tests/ipc/support.h"

#include <atomic>
#include <chrono>

#include "platform/fs.h"
#include "platform/process_info.h"
#include "platform/shell.h"
#include "tests/support/built_programs.h"

namespace ipc_testing {

std::string uniqueSuffix() {
  // The pid separates processes, the counter separates calls within one, and the clock helps when
  // a later run gets the same pid.
  static std::atomic<unsigned> counter{0};
  const auto clock = std::chrono::system_clock::now().time_since_epoch().count() % 1000000007;
  return "_t" + std::to_string(platform::currentProcessId()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(clock);
}

std::string uniqueBaseName() { return "Global\\KvTest" + uniqueSuffix(); }

std::string helperPath() {
  return testing_support::builtProgram(std::string("brannock-ipc-helper") + platform::kExecutableSuffix);
}

namespace {
std::uint64_t littleEndian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  // Starts from the highest byte, so the bytes 34 12 give 0x1234.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

Slot slotAt(const ipc::SharedChannel& open, std::int64_t position) {
  // Position 2 starts at byte 33, with its index at 41; position must be below slotCount().
  const unsigned char* p = open.view() + 1 + 16 * position;
  Slot slot;
  slot.owner = littleEndian(p, 8);
  slot.index = static_cast<std::int32_t>(static_cast<std::uint32_t>(littleEndian(p + 8, 4)));
  slot.reserved = static_cast<std::uint32_t>(littleEndian(p + 12, 4));
  return slot;
}

int registrations(const ipc::SharedChannel& open, std::uint64_t owner) {
  int count = 0;
  for (std::int64_t i = 0; i < open.slotCount(); ++i) {
    const std::uint64_t o = slotAt(open, i).owner;
    // A slot with owner 0 is free and never counted.
    if (o != 0 && (owner == 0 || o == owner)) ++count;
  }
  return count;
}

std::string dataArea(const ipc::SharedChannel& open) {
  const char* p = reinterpret_cast<const char*>(open.view() + 1 + 16 * open.slotCount());
  return std::string(p, static_cast<std::size_t>(open.dataSize()));
}

}  // namespace ipc_testing
