#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "events/event.hpp"
#include "http/message.hpp"
#include "sync/broadcast.hpp"

namespace velkor::http {

inline constexpr std::string_view BUILD_FAILED_MESSAGE =
    "Please contact the support. Internal proxy error.";
inline constexpr std::string_view EXECUTE_FAILED_MESSAGE =
    "Please verify the robot is running. Verify its IP address by typing it directly in a "
    "browser. Error when trying to connect to the robot.";
// The final blank is part of the text.
inline constexpr std::string_view BODY_READ_FAILED_MESSAGE =
    "Please verify your internet connection and its stability. Connection error. ";

// `message` + " : " + the failure's description, or + " : no error captured".
std::string compose_error_text(std::string_view message, const std::optional<std::string>& failure);

// Reports the failure to every status WebSocket as an Error event with `error_code`,
// then gives the reply: `status` with the composed text as its body and no headers of its
// own (no Content-Type).
Response build_error_response(const sync::BroadcastSender<events::Event>& events_tx,
                              unsigned status, std::string_view message,
                              const std::optional<std::string>& failure,
                              std::string_view error_code);

}  // namespace velkor::http
