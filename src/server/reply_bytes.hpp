#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace velkor::server {

// A body up to this size is copied behind the head, so that the reply leaves in one piece;
// a larger one is sent from where it is, after the head.
inline constexpr std::size_t BODY_COPY_LIMIT = 64 * 1024;

// Appends `reply` to `out` as an HTTP/1.x reply: the status line, the header lines, the
// empty line, then the body unless `head_only`. Gives the part of the body that follows
// `out` on the wire: empty, or the whole body past BODY_COPY_LIMIT, which is left in
// `reply`. Headers of one name go out together, at the place of the first, and values lose
// their outer blanks; a body under Transfer-Encoding: chunked goes out as one chunk and the
// last, and no Content-Length beside it. The reason phrase is the robot's as it came, none
// when it sent none, and the standard one of the status for replies the relay builds.
std::string_view append_reply_bytes(std::string& out, const http::Response& reply, unsigned version,
                                    bool head_only);

// Whether the reply's own Connection header lets the connection go on: HTTP/1.1 unless its
// first Connection header names close, HTTP/1.0 only when that names keep-alive.
bool reply_keeps_alive(const http::Headers& headers, unsigned version);

// Turns `reply` into a refusal that ends its connection: Connection: close (HTTP/1.1) and
// the length of its body, both set last.
void make_closing_refusal(http::Response& reply, unsigned version);

}  // namespace velkor::server
