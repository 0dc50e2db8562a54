// Bounds on what servers may send and how long they may take, signed releases or not. Chosen so
// that no real release is refused (docs/releases.md): a release is a few documents of kilobytes
// and files of at most a few GiB, served by a handful of mirrors, possibly over a slow line.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>

namespace update {

// The server list: received bytes, and the file servers taken from it (in list order).
inline constexpr std::int64_t kServerListCap = std::int64_t{1} << 20;
inline constexpr std::size_t kMaxFileServers = 1000;
// A file list without a signed length (unsigned builds).
inline constexpr std::int64_t kFileListCap = std::int64_t{256} << 20;
// The whole version check: no new attempt starts after this (each attempt has its own bounds).
inline constexpr std::chrono::seconds kVersionCheckBudget{600};

// A transfer whose length is known in advance (listed, signed or capped) must end within this,
// on top of the low-speed abort: a server that trickles just above that limit can't hold a run
// forever. 30 s, plus the time the bytes take at 8 KiB/s (a 4 GiB installer: about six days).
inline constexpr std::int64_t kDeadlineBaseMs = 30000;
inline constexpr std::int64_t kDeadlineBytesPerSecond = 8192;

// Milliseconds for a transfer of at most `bytes`; 0 (no deadline) when the length is unknown.
inline long transferDeadlineMs(std::int64_t bytes) {
  if (bytes < 0) return 0;
  const std::int64_t ms = kDeadlineBaseMs + bytes / kDeadlineBytesPerSecond * 1000 +
                          bytes % kDeadlineBytesPerSecond * 1000 / kDeadlineBytesPerSecond;
  // The library takes a long, which has 32 bits on Windows: about 24 days at most.
  return ms > LONG_MAX ? LONG_MAX : static_cast<long>(ms);
}

}  // namespace update
