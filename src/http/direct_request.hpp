#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/robot_request.hpp"

namespace velkor::http {

// Where a plain http:// address leads when the direct client may take it: an IP address
// written in the form libcurl writes it too, so both send the same Host and target.
struct PlainHttpTarget {
  std::string address;  // "127.0.0.1" or "::1", as the socket takes it
  std::uint16_t port = 80;
  std::string pool_key;     // host and port, one keep-alive pool each
  std::string host_header;  // the value libcurl's own Host carries
  std::string target;       // the request target, sent as it stands
};

// The target of `url`, or none when the direct client leaves it to libcurl: another
// scheme, a host name, user details, a zone, bytes libcurl would refuse or rewrite.
std::optional<PlainHttpTarget> plain_http_target(std::string_view url);

// Whether libcurl would reach a plain http:// address through a proxy named by the
// environment (http_proxy, all_proxy, ALL_PROXY; never HTTP_PROXY). Read on each call, as
// libcurl reads it for each transfer; any of them set, no_proxy or not, leaves the address
// to libcurl.
bool proxy_may_apply_to_http();

// Whether the direct client sends this request, or leaves it to libcurl: a streamed body,
// an Expect, a chunked body libcurl would send in several chunks, a chunked HEAD, a value
// that starts with a blank.
bool is_direct_request(const RobotRequest& request);

// A request's bytes in three parts, written one after the other: the head (with a chunk's
// size line at its end), the body as it stands in the request, and what ends the body.
struct DirectRequestBytes {
  std::string head;
  std::string_view body;
  std::string_view tail;
};

// The bytes of a request is_direct_request() takes, exactly as libcurl sends them: Host
// first, the client's or its own; its Accept where the client gave none; the client's other
// headers in their order; its Content-Length or a single chunk for a body. `body` points into
// `request`.
DirectRequestBytes direct_request_bytes(const RobotRequest& request, const PlainHttpTarget& target);

}  // namespace velkor::http
