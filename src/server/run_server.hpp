#pragma once

#include <boost/asio/awaitable.hpp>

#include "relay/proxy_state.hpp"
#include "relay/relay_services.hpp"
#include "relay/server_status.hpp"

namespace velkor::server {

// The local server task: binds 127.0.0.1 on the port of `server_status`, records and
// publishes the outcome, then serves connections until the process ends. Ends early only
// when the bind fails (after recording it) or when the robot client cannot be built (a
// fatal stop). Runs on the task runtime of `services`, which also runs every connection;
// the window learns the outcome through its notices.
boost::asio::awaitable<void> run_server(relay::SharedProxyState proxy_state,
                                        relay::SharedServerStatus server_status,
                                        relay::RelayServices services);

// Records a successful bind and publishes it as "server/status".
void set_server_running(const relay::SharedServerStatus& server_status,
                        relay::WindowNotices& notices);

// Records a failed bind (`in_use`: the address was already in use) and publishes it.
void set_server_failed(const relay::SharedServerStatus& server_status, bool in_use,
                       relay::WindowNotices& notices);

// Sends the current record to the window as "server/status"; the lock is released first.
void emit_server_status(const relay::SharedServerStatus& server_status,
                        relay::WindowNotices& notices);

}  // namespace velkor::server
