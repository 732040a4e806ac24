#pragma once

#include "relay/proxy_state.hpp"
#include "shell/run_event.hpp"

namespace velkor {

// The event-loop callback's work, main thread: cancels a window's close request while the
// relay is enabled and asks the page to confirm.
void handle_app_event(const relay::SharedProxyState& proxy_state, shell::RunEvent& event);

}  // namespace velkor
