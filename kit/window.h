// Windows of the kit and the message loop that serves them. The thread that runs the loop is the
// window thread: every message is handled there, and a send from another thread waits until it
// has been handled, as the system's SendMessage does.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "kit/types.h"

namespace kit {

class MessageLoop {
 public:
  static MessageLoop& instance();

  // Handles queued work on the calling thread until Quit() (also one that came before); the
  // calling thread becomes the window thread.
  void Run();
  void Quit();
  bool IsWindowThread() const;

  // Runs `work` on the window thread and returns when it is done; at once when called there.
  void Send(const std::function<void()>& work);
  void Post(std::function<void()> work);

 private:
  MessageLoop() = default;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  std::thread::id m_windowThread;
  bool m_quit = false;
};

class CWindowWnd {
 public:
  virtual ~CWindowWnd() = default;

  // Hands the message to HandleMessage on the window thread and returns its result.
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  void PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

  virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
};

// A skinned window; the skin's controls are found by name once the window exists.
class WindowImplBase : public CWindowWnd {
 public:
  // Called once the skin is loaded, on the window thread.
  virtual void InitWindow() {}
};

}  // namespace kit
