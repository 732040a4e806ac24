#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/ip_address.hpp"
#include "proxy_state.hpp"
#include "shell/app.hpp"

namespace velkor {

// The message of every "proxy/errors" notice.
inline constexpr const char* STATUS_SOCKET_ERROR_TEXT = "Velkor failed to connect to Quorvix";

// Stores the application handle through which every window event is sent. Once only: a
// second call is a fatal stop.
void store_app_handle(const shell::AppHandle& handle);

// Sends a named event with a JSON payload to every web view. Any thread; returns once the
// shell has the event. A failure of the shell is a fatal stop of the calling thread.
void emit_gui_event(std::string_view name, std::string_view payload_json);

// A "proxy/errors" notice with `code` and `message`.
void emit_gui_error(std::string_view code, std::string message);

// The two ways the relay state changes. The caller holds the ProxyState lock for the whole
// call, so that all notifications of one change go out before the next change begins.
void set_proxy_status(ProxyState& locked_state, bool status);
void set_robot_ip(ProxyState& locked_state, std::optional<net::IpAddress> ip);

}  // namespace velkor
