#include "platform/timer.h"

#include "platform/win/win32.h"  // before any other system header

namespace platform {

struct TimerQueue::Timer {
  Callback callback = nullptr;
  void* context = nullptr;
  HANDLE handle = nullptr;
};

namespace {

VOID CALLBACK fire(PVOID parameter, BOOLEAN timedOut) {
  auto* timer = static_cast<TimerQueue::Timer*>(parameter);
  timer->callback(timer->context, timedOut != FALSE);
}

}  // namespace

TimerQueue::TimerQueue() = default;

TimerQueue::~TimerQueue() {
  // INVALID_HANDLE_VALUE: wait for callbacks that are running before the timers go.
  if (m_queue) DeleteTimerQueueEx(static_cast<HANDLE>(m_queue), INVALID_HANDLE_VALUE);
}

void TimerQueue::stop() {
  // NULL: return at once; a callback that is running finishes on its own. The timers' records stay
  // until the object goes, since such a callback still reads its record.
  if (m_queue) DeleteTimerQueueEx(static_cast<HANDLE>(m_queue), nullptr);
  m_queue = nullptr;
}

int TimerQueue::create() {
  if (m_queue) return 0;
  m_queue = CreateTimerQueue();
  return m_queue ? 0 : static_cast<int>(GetLastError());
}

int TimerQueue::addTimer(Callback callback, void* context, unsigned dueMs, unsigned periodMs) {
  if (!m_queue) return ERROR_INVALID_HANDLE;
  auto timer = std::make_unique<Timer>();
  timer->callback = callback;
  timer->context = context;
  if (!CreateTimerQueueTimer(&timer->handle, static_cast<HANDLE>(m_queue), fire, timer.get(), dueMs, periodMs,
                             WT_EXECUTEDEFAULT)) {
    return static_cast<int>(GetLastError());
  }
  m_timers.push_back(std::move(timer));
  return 0;
}

}  // namespace platform
