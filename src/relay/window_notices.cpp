/*
 * Gives WindowNotices its one shared helper: emit_error wraps a code and message as an
 * ErrorMessage and passes it to the virtual emit under "proxy/errors".
 */
#include "relay/window_notices.hpp"

#include "events/event_writer.hpp"

namespace velkor::relay {

void WindowNotices::emit_error(std::string_view code, std::string message) {
  events::ErrorMessage error{std::string(code), std::move(message)};
  emit("proxy/errors", events::to_json(error));
}

}  // namespace velkor::relay
