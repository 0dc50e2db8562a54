#include "ipc/heartbeat.h"

namespace ipc {

void heartbeatTick(void*, bool) { heartbeatTick(ChannelHub::instance(), currentProcessStamp()); }

void heartbeatTick(const ChannelHub& hub, const ProcessStamp& now) {
  const std::string status = statusMessage(now);
  const std::int64_t role = hub.ownRole();
  // A tick before the process entry has set the role, or before the start-up check has passed,
  // does nothing.
  if (role == ProcessRole::None || hub.heartbeatHeld()) return;

  if (role == ProcessRole::Launcher) {
    for (std::int64_t member : {ProcessRole::Client, ProcessRole::GameLoader, ProcessRole::Game}) {
      if (hub.readChannel(member).empty()) continue;
      for (std::int64_t emptied :
           {ProcessRole::Launcher, ProcessRole::Client, ProcessRole::GameLoader, ProcessRole::Game}) {
        hub.writeChannel(emptied, "");
      }
      hub.notifyWindow();
      break;
    }
  }

  const std::string current = hub.readChannel(role);
  if (!current.empty()) {
    const StatusFields fields = parseStatusMessage(current);
    if (fields.isObject && fields.pid != 0 && fields.time != 0 && fields.pid != now.pid) {
      // Another launcher has taken the channel: its status stays.
      hub.notifyWindow();
      return;
    }
  }
  // The process may have begun to leave while this tick read: its channel stays as it left it.
  if (hub.heartbeatHeld()) return;
  hub.writeChannel(role, status);
}

}  // namespace ipc
