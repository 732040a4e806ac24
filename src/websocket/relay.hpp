#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "events/event.hpp"
#include "relay/proxy_state.hpp"
#include "sync/broadcast.hpp"
#include "websocket/frame_socket.hpp"
#include "websocket/robot_handshake.hpp"

namespace velkor::websocket {

// The relay's failure texts: fixed, never the failure's own description.
inline constexpr const char* UPGRADE_REQUEST_ERROR_TEXT =
    "Please verify the robot is running. Verify its IP address by typing it directly in a "
    "browser. Error when trying to connect to the robot.";
inline constexpr const char* CONNECTION_ERROR_TEXT =
    "Please verify your internet connection and its stability. Connection error. ";

// An Error event with action Raise, the code and the message, for every status WebSocket.
void send_error_event(const sync::BroadcastSender<events::Event>& events_tx,
                      const std::string& code, std::string message);

// Opens the robot's WebSocket and relays text messages between it and `client` (a client
// whose 101 has gone out) until one side ends, a send fails or `shutdown_rx` yields
// anything. Both connections are released without a close frame of ours; failures go out
// as error events.
boost::asio::awaitable<void> relay_to_robot(
    UpgradedConnection client, http::SharedRobotClient robot_client, RobotTarget robot,
    sync::BroadcastSender<events::Event> events_tx,
    sync::BroadcastReceiver<relay::ShutdownSignal> shutdown_rx);

}  // namespace velkor::websocket
