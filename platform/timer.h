// Periodic timers whose callbacks run off the caller's thread: the system's timer queue on
// Windows (callbacks on its worker threads), a timer thread per timer elsewhere.
#pragma once

#include <memory>
#include <vector>

namespace platform {

class TimerQueue {
 public:
  // `context` is passed through; `timedOut` is always true for a timer.
  using Callback = void (*)(void* context, bool timedOut);

  TimerQueue();
  // Stops every timer and waits for callbacks that are running.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // 0, or the system's error code when the queue can't be created.
  int create();
  // Calls `callback` after `dueMs`, then every `periodMs`. 0, or the system's error code.
  int addTimer(Callback callback, void* context, unsigned dueMs, unsigned periodMs);
  // Stops every timer and the queue without waiting for callbacks that are running, so a callback
  // may call it. No callback starts afterwards.
  void stop();

  struct Timer;  // one timer of the queue, defined by each backend

 private:
#ifdef _WIN32
  void* m_queue = nullptr;
#endif
  std::vector<std::unique_ptr<Timer>> m_timers;
};

}  // namespace platform
