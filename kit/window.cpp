#include "kit/window.h"

namespace kit {

MessageLoop& MessageLoop::instance() {
  static MessageLoop loop;
  return loop;
}

void MessageLoop::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_windowThread = std::this_thread::get_id();
  for (;;) {
    m_wake.wait(lock, [this] { return m_quit || !m_queue.empty(); });
    if (m_quit) break;
    std::function<void()> work = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
  // A quit asked for before the loop ran still ends it, once. The thread stays the window's
  // owner: its own sends are handled at once, as the system's are.
  m_quit = false;
}

void MessageLoop::Quit() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_quit = true;
  m_wake.notify_all();
}

bool MessageLoop::IsWindowThread() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_windowThread == std::this_thread::get_id();
}

void MessageLoop::Send(const std::function<void()>& work) {
  if (IsWindowThread()) {
    work();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  Post([&] {
    work();
    std::lock_guard<std::mutex> lock(doneMutex);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock<std::mutex> lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

void MessageLoop::Post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_queue.push_back(std::move(work));
  m_wake.notify_one();
}

LRESULT CWindowWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  MessageLoop::instance().Send([&] { result = HandleMessage(message, wParam, lParam); });
  return result;
}

void CWindowWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  MessageLoop::instance().Post([this, message, wParam, lParam] { HandleMessage(message, wParam, lParam); });
}

LRESULT CWindowWnd::HandleMessage(UINT, WPARAM, LPARAM) { return 0; }

}  // namespace kit
