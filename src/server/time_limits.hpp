#pragma once

#include <chrono>

namespace velkor::server {

// How long an HTTP connection may hold a descriptor without asking for anything, as nginx
// limits it: idle connections from any local program must not use up the descriptors
// that every client and every robot socket need. A request that waits for the robot, an
// open status WebSocket and a relay have no limit.

// The whole request head must arrive within this time of the connection, or of the first
// byte of a later request on it.
inline constexpr std::chrono::milliseconds REQUEST_HEAD_TIME_LIMIT = std::chrono::seconds(60);

// A keep-alive connection with no request in flight closes after this time; an HTTP/2
// connection with no open stream gets GOAWAY.
inline constexpr std::chrono::milliseconds IDLE_CONNECTION_TIME_LIMIT = std::chrono::seconds(75);

struct HttpTimeLimits {
  std::chrono::milliseconds request_head = REQUEST_HEAD_TIME_LIMIT;
  std::chrono::milliseconds idle_connection = IDLE_CONNECTION_TIME_LIMIT;
};

// The limits that new waits use.
HttpTimeLimits http_time_limits();

// For tests, so that a limit passes in a second or two.
void set_http_time_limits(HttpTimeLimits limits);

}  // namespace velkor::server
