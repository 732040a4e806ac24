#pragma once

#include "events/event.hpp"
#include "sync/broadcast.hpp"

namespace velkor::events {

// Hands a copy of the event to every open status WebSocket. Never waits. With no socket
// open (the ordinary case while no companion client is connected) it writes one diagnostic
// line to standard error and drops the event. Safe from any thread.
void send_event_to_ws(const sync::BroadcastSender<Event>& tx, Event event);

}  // namespace velkor::events
