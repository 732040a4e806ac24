#pragma once

#include <expected>
#include <string>

#include "relay/proxy_state.hpp"
#include "relay/server_status.hpp"
#include "shell/app.hpp"

// The program's composition root: where the context, the shared records, the window shell
// and the relay server are made and wired together.
namespace velkor {

// The process entry's one call.
[[noreturn]] void app_main();

// The program: builds the context, creates the shared records, wires the shell and runs
// its event loop on the calling (main) thread. Never returns.
[[noreturn]] void run();

// The setup hook: main thread, once, when the event loop has started.
std::expected<void, std::string> setup_app(shell::App& app, relay::SharedProxyState proxy_state,
                                           relay::SharedServerStatus server_status);

}  // namespace velkor
