// Waits that may hang when the code under test is wrong: the wait runs on the calling thread (a
// window thread must wait itself) while a watchdog counts. A wait still going after `bound` is
// rescued with `rescue` and counts as failed; one that even the rescue cannot end within another
// `bound` ends the process with a message, so that the suite fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace testing_support {

// Generous: a wait that should end at once only misses it when it never ends.
inline constexpr std::chrono::seconds kWaitBound{10};

// True when `wait` returned within `bound` without being rescued.
inline bool endsWithin(std::chrono::milliseconds bound, const std::function<void()>& wait,
                       const std::function<void()>& rescue) {
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
  bool rescued = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (signal.wait_for(lock, bound, [&] { return done; })) return;
    rescued = true;
    lock.unlock();
    rescue();
    lock.lock();
    if (signal.wait_for(lock, bound, [&] { return done; })) return;
    std::fprintf(stderr, "a wait did not end, not even when rescued; giving up the run\n");
    std::fflush(stderr);
    std::_Exit(3);
  });
  wait();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  signal.notify_all();
  watchdog.join();
  return !rescued;
}

inline bool endsWithin(const std::function<void()>& wait, const std::function<void()>& rescue) {
  return endsWithin(kWaitBound, wait, rescue);
}

}  // namespace testing_support
