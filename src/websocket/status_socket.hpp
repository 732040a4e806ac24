#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "events/event.hpp"
#include "net/ip_address.hpp"
#include "relay/proxy_state.hpp"
#include "relay/relay_services.hpp"
#include "sync/broadcast.hpp"
#include "websocket/send_channel.hpp"
#include "websocket/web_socket.hpp"

namespace velkor::websocket {

inline constexpr const char* UNPROCESSABLE_COMMAND_CODE = "unprocessable-command";
inline constexpr const char* UNPROCESSABLE_COMMAND_TEXT =
    "Unprocessable command, please check your command and try again.";
inline constexpr const char* INVALID_COMMAND_CODE = "invalid-command";
inline constexpr const char* INVALID_COMMAND_TEXT =
    "Invalid command, please check your command and try again.";

// Prepares an open status WebSocket at once: copies the relay state and starts
// send_first_event as a task of its own on `services`' runtime. Returns the coroutine that
// serves the connection, which the connection's task awaits until the first of its three
// loops ends. The socket's
// failures go to `services`' window notices. A poisoned ProxyState lock is a fatal stop,
// here or while the connection runs.
boost::asio::awaitable<void> open_status_socket(relay::SharedProxyState proxy_state,
                                                WebSocket socket,
                                                sync::BroadcastReceiver<events::Event> events_rx,
                                                sync::BroadcastSender<events::Event> events_tx,
                                                relay::RelayServices services);

// Queues the ProxyStatus event of a new connection; reports "ERR001" when the connection
// has already ended. Runs as a task of its own.
boost::asio::awaitable<void> send_first_event(ChannelSender<events::Event> tx, bool active,
                                              std::optional<net::IpAddress> robot_ip,
                                              relay::SharedWindowNotices notices);

// Whether a failed write to a client only says that the client has left (its close frame,
// its end of stream or its reset): the end of that connection, not a failed send.
bool is_client_departure(const boost::system::error_code& ec);

// What a client's text message asks for: the answer for that client alone, or none when
// it was the command (the address is then stored and announced on `events_tx`). Takes the
// ProxyState lock around set_robot_ip, which tells `notices`.
std::optional<events::Event> handle_command_text(
    std::string_view text, const relay::SharedProxyState& proxy_state,
    const sync::BroadcastSender<events::Event>& events_tx, relay::WindowNotices& notices);

}  // namespace velkor::websocket
