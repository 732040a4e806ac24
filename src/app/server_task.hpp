#pragma once

#include "relay/proxy_state.hpp"
#include "relay/server_status.hpp"

namespace velkor {

// Starts the local server task on the task runtime, with the window's notices. At most one
// runs at a time: a call while one is still binding is kept, and that task makes one more
// attempt once its bind has failed. Any thread.
void start_server_task(relay::SharedProxyState proxy_state,
                       relay::SharedServerStatus server_status);

}  // namespace velkor
