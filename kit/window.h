// Windows of the kit and the message loop that serves them. The thread that runs the loop is the
// window thread: every message is handled there, and a send from another thread waits until it
// has been handled, as the system's SendMessage does.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kit/backend.h"
#include "kit/paint_manager.h"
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
  // Makes the calling thread the window thread before the loop runs (a window is created there).
  void ClaimWindowThread();

  // Runs `work` on the window thread and returns when it is done; at once when called there.
  void Send(const std::function<void()>& work);
  void Post(std::function<void()> work);

  // While a window is shown the loop also waits on the backend's events and gives `idle` its turn
  // (its result: milliseconds until it wants to run again, -1 for no limit). Window thread.
  void Attach(Backend* events, std::function<int()> idle);
  void Detach();
  // Runs the queued work now; for a backend whose modal loops keep the system's queue turning.
  void DrainQueued();

 private:
  // Runs queued work with the lock let go, until the queue is empty or quit was asked for.
  void runQueued(std::unique_lock<std::mutex>& lock);

  MessageLoop() = default;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_queue;
  std::thread::id m_windowThread;
  bool m_quit = false;
  Backend* m_events = nullptr;
  std::function<int()> m_idle;
};

// Notifications of controls (clicks and the like) for windows that want them.
struct TNotifyUI {
  std::string type;
  CControlUI* sender = nullptr;
};

class INotifyUI {
 public:
  virtual ~INotifyUI() = default;
  virtual void Notify(TNotifyUI& msg) = 0;
};

class IMessageFilterUI {
 public:
  virtual ~IMessageFilterUI() = default;
  virtual LRESULT MessageHandler(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) = 0;
};

class IDialogBuilderCallback {
 public:
  virtual ~IDialogBuilderCallback() = default;
  // A control for a skin element the kit does not know; null to leave it out.
  virtual CControlUI* CreateControl(const char* className) = 0;
};

class CNotifyPump {
 public:
  virtual ~CNotifyPump() = default;
};

class CWindowWnd : public WindowEvents {
 public:
  CWindowWnd() = default;
  ~CWindowWnd() override = default;
  CWindowWnd(const CWindowWnd&) = delete;
  CWindowWnd& operator=(const CWindowWnd&) = delete;

  // Creates the system's window; WM_CREATE reaches HandleMessage before it returns. The calling
  // thread becomes the window thread. Null when the window could not be created.
  void* Create(void* parent, const std::string& name, UINT style, UINT exStyle, int x, int y, int cx, int cy,
               void* menu = nullptr);
  void CenterWindow();
  void ShowWindow(bool show = true, bool takeFocus = true);
  void Close();
  // The native window handle; null before Create.
  void* GetHWND() const { return m_hwnd; }
  virtual const char* GetWindowClassName() const { return "KitWindow"; }

  // Hands the message to HandleMessage on the window thread and returns its result.
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  void PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

  virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // After the window is gone (WM_NCDESTROY); the object may delete itself here.
  virtual void OnFinalMessage(void* hwnd);

  LRESULT OnSystemMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void OnExposed() override {}

 protected:
  // The backend's default handling while a window exists; 0 otherwise.
  LRESULT DefaultHandling(UINT message, WPARAM wParam, LPARAM lParam);
  Backend* m_backend = nullptr;
  void* m_hwnd = nullptr;
  bool m_created = false;  // the system's window existed (WM_CREATE came)
  int m_width = 0;         // as created
  int m_height = 0;
};

// Where a skin comes from.
enum UILIB_RESOURCETYPE { UILIB_FILE = 1, UILIB_ZIP = 2, UILIB_RESOURCE = 3, UILIB_ZIPRESOURCE = 4 };

// A skinned window: WM_CREATE loads the skin into the paint manager and calls InitWindow.
class WindowImplBase : public CWindowWnd,
                       public CNotifyPump,
                       public INotifyUI,
                       public IMessageFilterUI,
                       public IDialogBuilderCallback {
 public:
  WindowImplBase() = default;
  ~WindowImplBase() override;

  // Called once the skin is loaded, on the window thread.
  virtual void InitWindow() {}
  virtual std::string GetSkinFolder() { return {}; }
  virtual std::string GetSkinFile() { return {}; }
  virtual UILIB_RESOURCETYPE GetResourceType() const { return UILIB_FILE; }

  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void OnFinalMessage(void* hwnd) override;
  void OnExposed() override;

  void Notify(TNotifyUI&) override {}
  LRESULT MessageHandler(UINT, WPARAM, LPARAM, bool& handled) override {
    handled = false;
    return 0;
  }
  CControlUI* CreateControl(const char*) override { return nullptr; }

  CPaintManagerUI m_PaintManager;

 protected:
  virtual LRESULT OnCreate(UINT message, WPARAM wParam, LPARAM lParam, bool& handled);
};

}  // namespace kit
