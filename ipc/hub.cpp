#include "ipc/hub.h"

#include "ipc/heartbeat.h"
#include "platform/debug.h"
#include "platform/env.h"
#include "platform/process_info.h"

namespace ipc {

namespace {

// Plain texts: ticks may run while the process exits, after static strings have gone.
constexpr const char* kBaseNames[] = {"", "Global\\KvBrannock", "Global\\KvTessel", "Global\\KvMarrow",
                                      "Global\\KvVennic"};
constexpr std::int64_t kRoles[] = {ProcessRole::Launcher, ProcessRole::Client, ProcessRole::GameLoader,
                                   ProcessRole::Game};
constexpr unsigned kHeartbeatPeriodMs = 1000;

std::once_flag g_hubCreated;
std::atomic<ChannelHub*> g_hub{nullptr};

}  // namespace

const std::string& channelNamespace() {
  // Kept for the life of the process, for the same reason as the base names.
  static const std::string* const value = new std::string(platform::environmentVariable(kChannelNamespaceVariable));
  return *value;
}

std::string channelBaseName(std::int64_t role, const std::string& suffix) {
  if (role < ProcessRole::Launcher || role > ProcessRole::Game) return {};
  return kBaseNames[role] + suffix;
}

ChannelHub& ChannelHub::instance() {
  std::call_once(g_hubCreated, [] {
    auto* hub = new ChannelHub(channelNamespace());
    hub->holdHeartbeat(true);
    // Stored before the timer starts, so that every tick finds this hub.
    g_hub.store(hub);
    hub->startHeartbeat();
  });
  return *g_hub.load();
}

ChannelHub::ChannelHub(const std::string& suffix) {
  for (std::int64_t role : kRoles) {
    SharedChannel first(channelBaseName(role, suffix), SharedChannel::kDataSize);
    bool kept = false;
    if (first.open()) {
      // The entry holds a registration of its own for the life of the hub.
      kept = m_channels[role].reopenFrom(first);
      if (!kept) m_channels.erase(role);
    }
    // A channel that can't be opened costs this process that role, nothing more: the run goes on.
    if (!kept) debugLine("ChannelHub: channel %s can't be opened\n", channelBaseName(role, suffix).c_str());
    first.close();
  }
}

void ChannelHub::startHeartbeat() {
  m_timers = std::make_unique<platform::TimerQueue>();
  if (int error = m_timers->create()) {
    debugLine("CreateTimerQueue failed (%d)\n", error);
    return;
  }
  if (int error = m_timers->addTimer(heartbeatTick, nullptr, 0, kHeartbeatPeriodMs)) {
    debugLine("CreateTimerQueueTimer failed (%d)\n", error);
  }
}

std::string ChannelHub::readChannel(std::int64_t role) const {
  auto it = m_channels.find(role);
  if (it == m_channels.end()) return {};
  return it->second.readMessage();
}

bool ChannelHub::writeChannel(std::int64_t role, const std::string& text) const {
  auto it = m_channels.find(role);
  if (it == m_channels.end()) return false;
  return it->second.writeMessage(text);
}

void ChannelHub::leaveChannels() {
  holdHeartbeat(true);
  // Only the records' handles go; a tick that is still running reads nothing of them but their
  // names, which stay.
  for (auto& [role, channel] : m_channels) channel.close();
}

void ChannelHub::notifyWindow() const {
  std::shared_ptr<const WindowSend> send;
  {
    std::lock_guard<std::mutex> lock(m_windowMutex);
    send = m_window;
  }
  // Sent outside the lock: the window's thread may be registering while a tick waits for it.
  if (send && *send) (*send)(kChannelNotifyMessage, 0, 0);
}

void ChannelHub::setWindow(WindowSend send) {
  std::shared_ptr<const WindowSend> next;
  if (send) next = std::make_shared<const WindowSend>(std::move(send));
  std::lock_guard<std::mutex> lock(m_windowMutex);
  m_window = std::move(next);
}

bool startupCheckPasses(const ChannelHub& hub) {
  for (std::int64_t role : kRoles) {
    if (hub.readChannel(role).empty()) continue;
    // Another member is active: leave every channel empty and step aside. A running launcher
    // writes its status again at its next tick.
    for (std::int64_t emptied : kRoles) hub.writeChannel(emptied, "");
    return false;
  }
  return true;
}

void startupCheck() {
  ChannelHub& hub = ChannelHub::instance();
  // Ends with the heartbeat still held: no tick of a launcher that steps aside writes anything.
  if (!startupCheckPasses(hub)) platform::exitProcess(0);
  hub.holdHeartbeat(false);
}

}  // namespace ipc
