/*
 * Serializes window work onto one thread and ties native windows to it. Work from other threads
 * enters a mutex-guarded queue; the loop runs it, gives the attached idle function a turn, then
 * sleeps on the backend or on a condition variable. Native messages reach a window through
 * OnSystemMessage, sent and posted ones through the queue, and both end in HandleMessage. A
 * skinned window attaches its backend and idle function while handling WM_CREATE and detaches them
 * at WM_NCDESTROY, so the loop holds them only between the two.
 */
#include "kit/window.h"

#include <cstdlib>

#include "kit/resources.h"
#include "platform/debug.h"

namespace kit {

MessageLoop& MessageLoop::instance() {
  static MessageLoop loop;
  return loop;
}

void MessageLoop::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_windowThread = std::this_thread::get_id();
  for (;;) {
    runQueued(lock);
    if (m_quit) break;
    Backend* events = m_events;
    // Copied under the lock, so the call below stays valid even if the idle function itself causes
    // a Detach.
    std::function<int()> idle = m_idle;
    lock.unlock();
    const int timeoutMs = idle ? idle() : -1;
    lock.lock();
    // The idle call ran unlocked and may have posted work or asked to quit; sleeping now would
    // miss that notification.
    if (m_quit || !m_queue.empty()) continue;
    if (events) {
      // The backend's wake is remembered until its next wait, so a post that lands between the
      // check above and the wait below still ends the wait.
      lock.unlock();
      events->waitEvents(timeoutMs);
      lock.lock();
    } else if (timeoutMs < 0) {
      m_wake.wait(lock);
    } else {
      // An idle result of 16 sleeps at most 16 ms, while -1 takes the unbounded wait above. A
      // spurious wakeup only costs another turn of the loop.
      m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs));
    }
  }
  // A quit asked for before the loop ran still ends it, once. The thread stays the window's
  // owner: its own sends are handled at once, as the system's are.
  m_quit = false;
}

void MessageLoop::Quit() {
  Backend* events = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
    events = m_events;
    m_wake.notify_all();
  }
  if (events) events->wake();
}

bool MessageLoop::IsWindowThread() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_windowThread == std::this_thread::get_id();
}

void MessageLoop::ClaimWindowThread() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_windowThread = std::this_thread::get_id();
}

void MessageLoop::Send(const std::function<void()>& work) {
  // Queuing here would deadlock: the window thread would wait for work that it has to run itself.
  if (IsWindowThread()) {
    work();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  bool done = false;
  Post([&] {
    work();
    // Notifying under the lock keeps the sender from returning, and destroying these locals,
    // before notify_one has finished.
    std::lock_guard<std::mutex> lock(doneMutex);
    done = true;
    doneSignal.notify_one();
  });
  std::unique_lock<std::mutex> lock(doneMutex);
  doneSignal.wait(lock, [&] { return done; });
}

void MessageLoop::Post(std::function<void()> work) {
  Backend* events = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(work));
    events = m_events;
    m_wake.notify_one();
  }
  if (events) events->wake();
}

void MessageLoop::Attach(Backend* events, std::function<int()> idle) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events = events;
  m_idle = std::move(idle);
}

void MessageLoop::Detach() { Attach(nullptr, nullptr); }

void MessageLoop::DrainQueued() {
  std::unique_lock<std::mutex> lock(m_mutex);
  runQueued(lock);
}

void MessageLoop::runQueued(std::unique_lock<std::mutex>& lock) {
  while (!m_queue.empty() && !m_quit) {
    // Taken off the queue before unlocking, so a nested DrainQueued can't run it twice. Work
    // posted by this item runs in the same pass.
    std::function<void()> work = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
}

void* CWindowWnd::Create(void*, const std::string& name, UINT style, UINT exStyle, int x, int y, int cx, int cy,
                         void*) {
  MessageLoop::instance().ClaimWindowThread();
  // Set before createWindow, because WM_CREATE arrives during that call and its handling needs the
  // backend and the size.
  m_backend = &backend();
  m_width = cx;
  m_height = cy;
  WindowParams params;
  params.className = GetWindowClassName();
  params.title = name;
  params.x = x;
  params.y = y;
  params.width = cx;
  params.height = cy;
  params.visible = (style & WS_VISIBLE) != 0;
  params.toolWindow = (exStyle & WS_EX_TOOLWINDOW) != 0;
  if (!m_backend->createWindow(params, this)) {
    m_backend = nullptr;
    return nullptr;
  }
  m_hwnd = reinterpret_cast<void*>(m_backend->nativeHandle());
  return m_hwnd;
}

void CWindowWnd::CenterWindow() {
  if (m_backend) m_backend->centerWindow();
}

void CWindowWnd::ShowWindow(bool show, bool takeFocus) {
  if (m_backend) m_backend->showWindow(show, takeFocus);
}

void CWindowWnd::Close() { PostMessage(WM_CLOSE); }

LRESULT CWindowWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  MessageLoop::instance().Send([&] { result = HandleMessage(message, wParam, lParam); });
  return result;
}

void CWindowWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // The arguments are copied but the object is not: it, and whatever lParam points to, must live
  // until the queue reaches this entry.
  MessageLoop::instance().Post([this, message, wParam, lParam] { HandleMessage(message, wParam, lParam); });
}

LRESULT CWindowWnd::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return DefaultHandling(message, wParam, lParam);
}

void CWindowWnd::OnFinalMessage(void*) {}

LRESULT CWindowWnd::OnSystemMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE && m_backend) {
    // Create has not yet received control back, so the handle is stored here for handlers of
    // WM_CREATE.
    m_hwnd = reinterpret_cast<void*>(m_backend->nativeHandle());
    m_created = true;
  }
  return HandleMessage(message, wParam, lParam);
}

LRESULT CWindowWnd::DefaultHandling(UINT message, WPARAM wParam, LPARAM lParam) {
  return m_backend ? m_backend->defaultHandling(message, wParam, lParam) : 0;
}

WindowImplBase::~WindowImplBase() {
  // A backend still set means WM_NCDESTROY never cleared it; the idle function captures this and
  // must not outlive it.
  if (m_backend) MessageLoop::instance().Detach();
}

LRESULT WindowImplBase::OnCreate(UINT, WPARAM, LPARAM, bool& handled) {
  handled = true;
  m_PaintManager.Init(m_backend, m_width, m_height);
  std::string skin;
  if (GetResourceType() == UILIB_RESOURCE) {
    // The skin file is a decimal resource number as text: "132" gives 132, and text without
    // leading digits gives 0.
    const int id = std::atoi(GetSkinFile().c_str());
    if (!LoadResourceBytes("XML", id, skin)) debugLine("kit: the skin resource %d is missing\n", id);
  } else {
    debugLine("kit: only skins in the executable's resources are supported\n");
  }
  std::string error;
  CDialogBuilder builder;
  std::unique_ptr<CControlUI> root = builder.Create(skin, m_PaintManager, &error);
  if (!root) debugLine("kit: the skin can't be loaded: %s\n", error.c_str());
  m_PaintManager.AttachDialog(std::move(root));
  MessageLoop::instance().Attach(m_backend, [this] { return m_PaintManager.OnIdle(); });
  InitWindow();
  return 0;
}

LRESULT WindowImplBase::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    bool handled = false;
    const LRESULT result = OnCreate(message, wParam, lParam, handled);
    if (handled) return result;
  }
  if (message == WM_NCDESTROY) {
    // Default handling needs the backend, so it runs before the members are cleared. The result
    // and handle are kept in locals because the object may be gone after OnFinalMessage.
    const LRESULT result = DefaultHandling(message, wParam, lParam);
    MessageLoop::instance().Detach();
    void* hwnd = m_hwnd;
    m_backend = nullptr;
    m_hwnd = nullptr;
    OnFinalMessage(hwnd);  // may delete this
    return result;
  }
  return DefaultHandling(message, wParam, lParam);
}

void WindowImplBase::OnFinalMessage(void*) {}

void WindowImplBase::OnExposed() { m_PaintManager.Invalidate(); }

}  // namespace kit
