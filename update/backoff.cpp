#include "update/backoff.h"

#include <algorithm>
#include <thread>

namespace update {

namespace {

// Launchers started in the same second must not draw the same pauses: the clock's finest digits
// and the thread mixed in (random_device alone is a fixed sequence on some MinGW runtimes).
std::uint32_t seed() {
  std::random_device device;
  const auto clock = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto thread = static_cast<std::uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
  return static_cast<std::uint32_t>(device() ^ clock ^ (clock >> 32) ^ thread);
}

}  // namespace

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap, std::chrono::milliseconds budget)
    : m_step(first), m_cap(cap), m_left(budget), m_random(seed()) {}

std::chrono::milliseconds Backoff::nextPause(std::int64_t retryAfterSeconds) {
  using std::chrono::milliseconds;
  const milliseconds step = std::min(m_step, m_cap);
  m_step = std::min(m_step * 2, m_cap);
  const auto half = step.count() / 2;
  milliseconds pause(half + static_cast<std::int64_t>(m_random() % static_cast<std::uint32_t>(step.count() - half + 1)));
  if (retryAfterSeconds > 0) {
    const milliseconds asked = retryAfterSeconds >= m_cap.count() / 1000 ? m_cap : milliseconds(retryAfterSeconds * 1000);
    pause = std::max(pause, asked);
  }
  pause = std::min(pause, m_left);
  m_left -= pause;
  return pause;
}

}  // namespace update
