// Pauses between tries of something that failed for now. Each pause is twice the one before, up
// to a cap, and drawn at random between half and all of its step, so that the launchers that lost
// a server together don't all come back in the same second. A server's Retry-After is honoured
// up to the cap. All the pauses of one Backoff together never pass its budget: a player waits a
// bounded time for a server that stays away, then hears of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace update {

// The version check's passes over the file servers: 1, 2, 4 and 8 s (each at least half that),
// together 15 s at most with five passes, 30 s with Retry-After. A server back within a few
// seconds costs a few seconds; one down for good costs a quarter of a minute, not the start.
inline constexpr std::chrono::milliseconds kVersionCheckFirstPause{1000};
inline constexpr std::chrono::milliseconds kVersionCheckPauseCap{8000};
inline constexpr std::chrono::milliseconds kVersionCheckPauseBudget{30000};
// The server list's tries before the default file server stands in for it: 1, 2, 4 s.
inline constexpr std::chrono::milliseconds kServerListPauseBudget{10000};
// The tries of one file on one server: 1 and 2 s, or what Retry-After asks up to 8 s each, and
// 20 s at most in all before the other servers are tried.
inline constexpr std::chrono::milliseconds kFileFirstPause{1000};
inline constexpr std::chrono::milliseconds kFilePauseCap{8000};
inline constexpr std::chrono::milliseconds kFilePauseBudget{20000};

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap, std::chrono::milliseconds budget);

  // The pause before the next try; `retryAfterSeconds` (negative: none) asks for at least that
  // long. Zero once the budget is spent.
  std::chrono::milliseconds nextPause(std::int64_t retryAfterSeconds = -1);

 private:
  std::chrono::milliseconds m_step;
  std::chrono::milliseconds m_cap;
  std::chrono::milliseconds m_left;
  std::minstd_rand m_random;
};

}  // namespace update
