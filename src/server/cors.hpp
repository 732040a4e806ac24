#pragma once

#include "http/message.hpp"

namespace velkor::server {

// Sets the CORS headers on `reply` from the client's request headers: the Origin is
// echoed (credentials allowed) or "*" without one. Each header is set, replacing what the
// reply had under its name.
void add_cors_headers(http::Response& reply, const http::Headers& request_headers);

// The answer to every OPTIONS request: 204, empty body, CORS headers only.
http::Response build_preflight_response(const http::Headers& request_headers);

}  // namespace velkor::server
