#include "events/send_event.hpp"

#include <cstdio>
#include <string>

#include "events/debug_text.hpp"

namespace velkor::events {

void send_event_to_ws(const sync::BroadcastSender<Event>& tx, Event event) {
  auto sent = tx.send(event);
  if (sent) return;
  std::string line =
      "Error while sending event to ws. Probably no quorvix client is connected. Event: " +
      debug_text(event) + ", Error: " + sent.error().text + "\n";
  // One call, so that lines written by other threads never cut into this one.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace velkor::events
