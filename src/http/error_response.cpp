/*
 * Turns a relay failure into an error reply: the fixed message is joined to the captured
 * description, and the same text goes out as an Error event before it becomes the reply body.
 */
#include "http/error_response.hpp"

#include "events/send_event.hpp"

namespace velkor::http {

std::string compose_error_text(std::string_view message,
                               const std::optional<std::string>& failure) {
  std::string text(message);
  text += " : ";
  // A missing description still gives a complete line, e.g. "Connection error.  : no error
  // captured" for the body-read message with its final blank.
  text += failure ? std::string_view(*failure) : std::string_view("no error captured");
  return text;
}

Response build_error_response(const sync::BroadcastSender<events::Event>& events_tx,
                              unsigned status, std::string_view message,
                              const std::optional<std::string>& failure,
                              std::string_view error_code) {
  auto text = compose_error_text(message, failure);
  // The companion client hears of the failure before the reply leaves.
  events::send_event_to_ws(events_tx, events::Event::error(std::string(error_code), text));
  return Response{.status = status, .headers = {}, .body = std::move(text)};
}

}  // namespace velkor::http
