// The process roles of the game family and the process-wide hub that holds their four channels
// open, reads and writes them per role, runs the heartbeat and notifies the update window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/channel.h"
#include "platform/timer.h"

namespace ipc {

// Role numbers; each role owns the channel named after it.
struct ProcessRole {
  enum : std::int64_t { None = 0, Launcher = 1, Client = 2, GameLoader = 3, Game = 4 };
};

// WM_USER + 99: what the channel code sends the update window, both parameters 0.
constexpr unsigned kChannelNotifyMessage = 0x400 + 99;

// The environment variable whose value is appended to every channel base name, so that tests can
// run side by side without meeting each other or a real launcher. Read once.
constexpr const char kChannelNamespaceVariable[] = "BRANNOCK_CHANNEL_NAMESPACE";
const std::string& channelNamespace();

// The base name of a role's channel ("Global\KvBrannock" for the launcher) with `suffix` appended;
// empty for a role outside 1 to 4.
std::string channelBaseName(std::int64_t role, const std::string& suffix);

class ChannelHub {
 public:
  // Delivers a window message and returns once the window has handled it.
  using WindowSend = std::function<void(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)>;

  // The process's hub, created on the first call: the four channels of channelNamespace() are
  // opened, then the heartbeat timer starts (first tick at once, then every second) with the
  // heartbeat held until startupCheck passes. The first call is made on the main thread before
  // any other thread needs the hub. Never destroyed.
  static ChannelHub& instance();

  // A hub of its own over the channels of namespace `suffix`, without heartbeat: each role whose
  // channel opens gets an entry holding a registration for the life of the hub.
  explicit ChannelHub(const std::string& suffix);
  ChannelHub(const ChannelHub&) = delete;
  ChannelHub& operator=(const ChannelHub&) = delete;

  std::int64_t ownRole() const { return m_role.load(); }
  // Set once by the process entry, before startupCheck.
  void setOwnRole(std::int64_t role) { m_role.store(role); }

  // The text the role's channel holds now; the empty text when the hub has no channel for the role
  // (a channel that could not be opened only costs its role: nobody is notified).
  std::string readChannel(std::int64_t role) const;
  // Stores the text in the role's channel; false on failure, also when the hub has no channel for
  // the role. The empty text empties the channel.
  bool writeChannel(std::int64_t role, const std::string& text) const;
  bool hasChannel(std::int64_t role) const { return m_channels.count(role) != 0; }

  // While held, heartbeat ticks do nothing, as they do before the role is set. The timer's first
  // tick comes at once and may run beside the start-up check: it could write this process's
  // status before the check reads the launcher's channel (the launcher would then step aside for
  // itself), or empty a member's channel between the check's reads, or write a status after the
  // check emptied every channel of a launcher that is stepping aside.
  bool heartbeatHeld() const { return m_heartbeatHeld.load(); }
  void holdHeartbeat(bool held) { m_heartbeatHeld.store(held); }
  // Ends the heartbeat for good, waiting for a tick that is running, so that a channel emptied
  // afterwards stays empty. Called by the thread that created the hub, never from a tick.
  void stopHeartbeat() { m_timers.reset(); }

  // Before the process ends: holds the heartbeat and frees the registrations this hub holds in
  // each channel, so that the members that stay see no reader who is gone. Called on the thread
  // that created the hub (registrations belong to their thread); never from a tick.
  void leaveChannels();

  // Sends kChannelNotifyMessage (0, 0) to the registered window and waits until it is handled;
  // nothing when no window is registered.
  void notifyWindow() const;
  // The update window registers here (from its own thread, while ticks run on others); an empty
  // function unregisters it. A send that has already started still completes with the previous
  // function, so it must stay callable.
  void setWindow(WindowSend send);

 private:
  void startHeartbeat();

  mutable std::mutex m_windowMutex;
  std::shared_ptr<const WindowSend> m_window;
  std::map<std::int64_t, SharedChannel> m_channels;  // written only while the hub is built
  std::atomic<std::int64_t> m_role{ProcessRole::None};
  std::atomic<bool> m_heartbeatHeld{false};
  std::unique_ptr<platform::TimerQueue> m_timers;
};

// The start-up check of a launcher (own role 1): when any of the four channels holds text, another
// member of the family is active; all four are emptied and the process ends at once with exit
// code 0. Otherwise it releases the heartbeat and returns.
void startupCheck();
// The same on a given hub. Returns true when the process may go on; false (after emptying the
// channels) when it must end: the caller ends it.
bool startupCheckPasses(const ChannelHub& hub);

}  // namespace ipc
