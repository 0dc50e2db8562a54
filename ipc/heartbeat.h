// The launcher's heartbeat: once a second it writes its status message into its own channel and
// watches the others. Every tick works only from the clock, the own role and what the channels
// hold; nothing is carried from one tick to the next.
#pragma once

#include "ipc/hub.h"
#include "ipc/status.h"

namespace ipc {

// The heartbeat timer's callback; both arguments are unused. Ticks the process's hub.
void heartbeatTick(void* context, bool timedOut);

// One tick on `hub`, with `now` as this process's identifier and seconds:
//  - own role 0, or the heartbeat held (ChannelHub::holdHeartbeat): nothing;
//  - launcher: when the client's, loader's or game's channel holds text, all four channels are
//    emptied and the window notified;
//  - then the own channel: a status of another process (both numbers non-zero, another "pid") is
//    left in place and the window notified; anything else (empty, not a JSON object, a number
//    missing or 0) is replaced by this process's status.
void heartbeatTick(const ChannelHub& hub, const ProcessStamp& now);

}  // namespace ipc
