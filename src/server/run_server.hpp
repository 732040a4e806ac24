#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy_state.hpp"
#include "server/server_status.hpp"

namespace velkor::server {

// The local server task: binds 127.0.0.1 on the port of `server_status`, records and
// publishes the outcome, then serves connections until the process ends. Ends early only
// when the bind fails (after recording it) or when the robot client cannot be built (a
// fatal stop). Runs on the task runtime.
boost::asio::awaitable<void> run_server(SharedProxyState proxy_state,
                                        SharedServerStatus server_status);

// Records a successful bind and publishes it as "server/status".
void set_server_running(const SharedServerStatus& server_status);

// Records a failed bind (`in_use`: the address was already in use) and publishes it.
void set_server_failed(const SharedServerStatus& server_status, bool in_use);

// Sends the current record to the window as "server/status"; the lock is released first.
void emit_server_status(const SharedServerStatus& server_status);

}  // namespace velkor::server
