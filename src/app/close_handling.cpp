/*
 * Lets a window close unless the relay is active. If it is, the close request is cancelled and an
 * "app/close-requested" event asks the page to confirm; other run events are ignored.
 */
#include "app/close_handling.hpp"

#include <variant>

#include "app/window_events.hpp"

namespace velkor {

void handle_app_event(const relay::SharedProxyState& proxy_state, shell::RunEvent& event) {
  auto* window = std::get_if<shell::WindowEvent>(&event);
  if (window == nullptr) return;
  auto* close = std::get_if<shell::window_event::CloseRequested>(&window->event);
  if (close == nullptr) return;
  auto state = proxy_state->lock();
  if (state->active) {
    close->api->prevent_close();
    emit_gui_event("app/close-requested", "null");
  }
}

}  // namespace velkor
