#include "platform/timer.h"

#include "platform/program.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

// One thread per timer. A callback that outlasts the period delays the next call instead of
// overlapping it; late calls are not made up for in a burst.
struct TimerQueue::Timer {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

namespace {

void runTimer(TimerQueue::Timer* timer, TimerQueue::Callback callback, void* context, unsigned dueMs,
              unsigned periodMs) {
  // The heartbeat runs here for the life of the process: a crash on this thread must leave its dump.
  ThreadSignalStack signalStack;
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + std::chrono::milliseconds(dueMs);
  std::unique_lock<std::mutex> lock(timer->mutex);
  for (;;) {
    if (timer->wake.wait_until(lock, next, [timer] { return timer->stop; })) return;
    lock.unlock();
    callback(context, true);
    lock.lock();
    if (periodMs == 0) return;
    next += std::chrono::milliseconds(periodMs);
    Clock::time_point now = Clock::now();
    if (next < now) next = now;
  }
}

}  // namespace

TimerQueue::TimerQueue() = default;

TimerQueue::~TimerQueue() {
  stop();
  for (auto& timer : m_timers) {
    if (!timer->thread.joinable()) continue;
    // A callback that destroys its own queue can't wait for itself; its record must outlive the
    // callback's return, so it is left behind.
    if (timer->thread.get_id() == std::this_thread::get_id()) {
      timer->thread.detach();
      static_cast<void>(timer.release());
    } else {
      timer->thread.join();
    }
  }
}

void TimerQueue::stop() {
  for (auto& timer : m_timers) {
    {
      std::lock_guard<std::mutex> lock(timer->mutex);
      timer->stop = true;
    }
    timer->wake.notify_all();
  }
}

int TimerQueue::create() { return 0; }

int TimerQueue::addTimer(Callback callback, void* context, unsigned dueMs, unsigned periodMs) {
  auto timer = std::make_unique<Timer>();
  try {
    timer->thread = std::thread(runTimer, timer.get(), callback, context, dueMs, periodMs);
  } catch (const std::system_error& e) {
    return e.code().value() ? e.code().value() : -1;
  }
  m_timers.push_back(std::move(timer));
  return 0;
}

}  // namespace platform
