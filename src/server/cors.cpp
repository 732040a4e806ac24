#include "server/cors.hpp"

namespace velkor::server {

void add_cors_headers(http::Response& reply, const http::Headers& request_headers) {
  auto origin = http::first_value(request_headers, "Origin");
  auto asked_headers = http::first_value(request_headers, "Access-Control-Request-Headers");
  auto& headers = reply.headers;
  // Room for the six CORS headers and the Content-Length that finish_reply adds after them,
  // so that the list grows once instead of moving its headers at each doubling.
  headers.reserve(headers.size() + 7);
  if (origin) {
    http::set_header(headers, "Access-Control-Allow-Origin", *origin);
    http::set_header(headers, "Access-Control-Allow-Credentials", "true");
    http::set_header(headers, "Vary", "Origin");
  } else {
    http::set_header(headers, "Access-Control-Allow-Origin", "*");
  }
  http::set_header(headers, "Access-Control-Allow-Methods",
                   "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  http::set_header(headers, "Access-Control-Allow-Headers",
                   asked_headers ? *asked_headers
                                 : "Accept, Accept-Language, Content-Language, Content-Type, "
                                   "Authorization");
  http::set_header(headers, "Access-Control-Max-Age", "86400");
}

http::Response build_preflight_response(const http::Headers& request_headers) {
  http::Response reply{.status = 204, .headers = {}, .body = {}};
  add_cors_headers(reply, request_headers);
  return reply;
}

}  // namespace velkor::server
