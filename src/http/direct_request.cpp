#include "http/direct_request.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "text/text.hpp"

namespace velkor::http {

namespace {

// libcurl puts a body this small into the head's own write, as one chunk when chunked; a
// larger one it reads in pieces, each its own chunk.
constexpr std::size_t SINGLE_CHUNK_LIMIT = 64 * 1024;

// The IP address in its canonical text, as libcurl normalises it, or none.
std::optional<std::string> canonical_ip(std::string_view text, bool v6) {
  std::string copy(text);
  unsigned char bytes[16];
  char formatted[INET6_ADDRSTRLEN];
  int family = v6 ? AF_INET6 : AF_INET;
  if (inet_pton(family, copy.c_str(), bytes) != 1) return std::nullopt;
  if (!inet_ntop(family, bytes, formatted, sizeof formatted)) return std::nullopt;
  return std::string(formatted);
}

// The port of an authority, without leading zeros, or 80 when none is written.
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Bytes libcurl sends in a target as they are: visible ASCII, no fragment.
bool is_plain_target(std::string_view target) {
  if (!target.starts_with('/') || target.ends_with('?')) return false;
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f || c == '#' || c == '\\') return false;
  return true;
}

bool env_is_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

void append_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += value.empty() ? ":" : ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

std::optional<PlainHttpTarget> plain_http_target(std::string_view url) {
  constexpr std::string_view SCHEME = "http://";
  if (!url.starts_with(SCHEME)) return std::nullopt;
  auto rest = url.substr(SCHEME.size());
  auto authority_end = rest.find('/');
  if (authority_end == std::string_view::npos) return std::nullopt;
  auto authority = rest.substr(0, authority_end);
  PlainHttpTarget target;
  target.target = std::string(rest.substr(authority_end));
  if (!is_plain_target(target.target)) return std::nullopt;

  std::string_view host, port_text;
  bool v6 = authority.starts_with('[');
  if (v6) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port_text = after.substr(1);
    if (after == ":") return std::nullopt;
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  auto canonical = canonical_ip(host, v6);
  if (!canonical || *canonical != host) return std::nullopt;
  if (!port_text.empty()) {
    auto port = port_of(port_text);
    if (!port) return std::nullopt;
    target.port = *port;
  }
  target.address = *canonical;
  std::string bracketed = v6 ? "[" + *canonical + "]" : *canonical;
  target.pool_key = bracketed + ":" + std::to_string(target.port);
  target.host_header = target.port == 80 ? bracketed : target.pool_key;
  return target;
}

bool proxy_may_apply_to_http() {
  return env_is_set("http_proxy") || env_is_set("all_proxy") || env_is_set("ALL_PROXY");
}

bool is_direct_request(const RobotRequest& request) {
  if (request.body_stream || has_header(request.headers, "Expect")) return false;
  bool chunked = declares_chunked(request.headers);
  if (chunked && (request.method == "HEAD" || request.body.size() >= SINGLE_CHUNK_LIMIT))
    return false;
  // A value that starts with a blank would be read by libcurl as no value at all.
  for (const auto& header : request.headers)
    if (!header.value.empty() && (header.value.front() == ' ' || header.value.front() == '\t'))
      return false;
  return true;
}

DirectRequestBytes direct_request_bytes(const RobotRequest& request,
                                        const PlainHttpTarget& target) {
  bool chunked = declares_chunked(request.headers);
  DirectRequestBytes bytes;
  auto& out = bytes.head;
  out.reserve(256 + target.target.size());
  out += request.method;
  out += ' ';
  out += target.target;
  out += " HTTP/1.1\r\n";
  // libcurl's Host comes first: the client's own (the first, if it sent several) takes its
  // place and is not repeated among the client's headers.
  auto client_host = first_value(request.headers, "Host");
  append_line(out, "Host", client_host ? *client_host : target.host_header);
  if (!has_header(request.headers, "Accept")) append_line(out, "Accept", "*/*");
  for (const auto& header : request.headers) {
    if (iequals(header.name, "Host")) continue;
    // A Content-Length beside a chunked body would let the robot misread the framing.
    if (chunked && iequals(header.name, "Content-Length")) continue;
    append_line(out, header.name, header.value);
  }
  bool sends_body = request.method != "HEAD" && (!request.body.empty() || chunked);
  if (sends_body && !chunked && !has_header(request.headers, "Content-Length"))
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  out += "\r\n";
  if (!sends_body) return bytes;
  bytes.body = request.body;
  if (!chunked) return bytes;
  if (request.body.empty()) {
    bytes.tail = "0\r\n\r\n";
    return bytes;
  }
  char size_line[24];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", request.body.size());
  out += size_line;
  bytes.tail = "\r\n0\r\n\r\n";
  return bytes;
}

}  // namespace velkor::http
