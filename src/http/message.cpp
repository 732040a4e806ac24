/*
 * Lookups over an ordered header list with case-insensitive names, plus the last framing step for
 * replies. finish_reply uses these lookups to decide whether a reply gets a Content-Length
 * computed from its held body.
 */
#include "http/message.hpp"

#include <algorithm>

namespace velkor::http {

bool is_bodiless_status(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void finish_reply(Response& reply, bool is_head) {
  if (is_head || is_bodiless_status(reply.status)) {
    reply.body.clear();
    reply.rest.reset();
    return;
  }
  bool framed =
      has_header(reply.headers, "Content-Length") || has_header(reply.headers, "Transfer-Encoding");
  // A streamed reply has no known length, so the protocol frames it. A 200 with a 5-byte body and
  // no framing header gets "Content-Length: 5".
  if (!framed && !reply.rest)
    reply.headers.push_back(Header{"Content-Length", std::to_string(reply.body.size())});
}

std::optional<std::string_view> first_value(const Headers& headers, std::string_view name) {
  for (const auto& header : headers)
    if (iequals(header.name, name)) return std::string_view(header.value);
  return std::nullopt;
}

bool has_header(const Headers& headers, std::string_view name) {
  return first_value(headers, name).has_value();
}

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& header) { return iequals(header.name, name); });
}

void set_header(Headers& headers, std::string_view name, std::string_view value) {
  remove_header(headers, name);
  headers.push_back(Header{std::string(name), std::string(value)});
}

bool lists_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    // The last element has no comma, and substr with npos takes the rest. "keep-alive, Upgrade"
    // matches Upgrade on the second pass.
    if (iequals(text::trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool lists_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& header : headers)
    if (iequals(header.name, name) && lists_token(header.value, token)) return true;
  return false;
}

bool declares_chunked(const Headers& headers) {
  for (const auto& header : headers) {
    if (!iequals(header.name, "Transfer-Encoding")) continue;
    auto value = text::trim(header.value, " \t\r\n");
    // Only the last coding counts: "gzip, chunked" is chunked, "chunked, gzip" is not.
    auto last = value.rfind(',');
    auto coding = last == std::string_view::npos ? value : value.substr(last + 1);
    if (iequals(text::trim(coding, " \t\r\n"), "chunked")) return true;
  }
  return false;
}

}  // namespace velkor::http
