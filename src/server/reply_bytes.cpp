/*
 * Serializes an http::Response into HTTP/1.x wire bytes appended to a string: the status line,
 * headers grouped by name, a blank line, then the body. append_reply_bytes checks
 * Transfer-Encoding once, so the header pass can drop Content-Length and the body pass can frame
 * the body as a single chunk. A plain body over BODY_COPY_LIMIT is returned as a view instead of
 * copied into out. reply_keeps_alive and make_closing_refusal decide and force connection
 * handling.
 */
#include "server/reply_bytes.hpp"

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstddef>
#include <string_view>

#include "text/text.hpp"

namespace velkor::server {

namespace {

// The comma-separated tokens of a header value, blanks and empty elements left out.
template <class Visit>
void for_each_token(std::string_view value, Visit visit) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto token = text::trim(value.substr(0, comma));
    if (!token.empty()) visit(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Chunked when the last coding of the first Transfer-Encoding header is chunked.
bool is_chunked(const http::Headers& headers) {
  auto codings = http::first_value(headers, "Transfer-Encoding");
  if (!codings) return false;
  std::string_view last;
  // Only the final token is kept, so "gzip, chunked" counts as chunked and "chunked, gzip" does
  // not.
  for_each_token(*codings, [&](std::string_view token) { last = token; });
  return text::iequals(last, "chunked");
}

void append_status_line(std::string& out, const http::Response& reply, unsigned version) {
  out += "HTTP/";
  // The version is major times ten plus minor, so 11 writes "1.1"; each part must be a single
  // digit.
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  std::array<char, 8> code{};
  auto end = std::to_chars(code.data(), code.data() + code.size(), reply.status).ptr;
  // Pads the code to three digits, so status 7 becomes "007"; longer codes are written unpadded.
  out.append(3 - std::min<std::size_t>(3, static_cast<std::size_t>(end - code.data())), '0');
  out.append(code.data(), end);
  out += ' ';
  if (reply.reason)
    out += *reply.reason;
  else
    out +=
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(reply.status));
  out += "\r\n";
}

void append_header_line(std::string& out, const http::Header& header) {
  out += header.name;
  out += ": ";
  out += text::trim(header.value);
  out += "\r\n";
}

bool appears_before(const http::Headers& headers, std::size_t at) {
  for (std::size_t i = 0; i < at; ++i)
    if (text::iequals(headers[i].name, headers[at].name)) return true;
  return false;
}

// Each name's headers together, in arrival order, where the first of them stood.
void append_header_lines(std::string& out, const http::Headers& headers, bool chunked) {
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // A chunked body must not also announce a length the client would read instead.
    if (chunked && text::iequals(headers[i].name, "Content-Length")) continue;
    // A repeated name was already written with its first occurrence, so headers A, B, A come out
    // as A, A, B.
    if (appears_before(headers, i)) continue;
    append_header_line(out, headers[i]);
    for (std::size_t j = i + 1; j < headers.size(); ++j)
      if (text::iequals(headers[j].name, headers[i].name)) append_header_line(out, headers[j]);
  }
}

void append_chunked_body(std::string& out, std::string_view body) {
  if (!body.empty()) {
    std::array<char, 24> size{};
    // The chunk size is hex, so a 300-byte body writes "12c".
    auto end = std::to_chars(size.data(), size.data() + size.size(), body.size(), 16).ptr;
    out.append(size.data(), end);
    out += "\r\n";
    out += body;
    out += "\r\n";
  }
  // The zero-size chunk ends the body; an empty body gets only this.
  out += "0\r\n\r\n";
}

}  // namespace

std::string_view append_reply_bytes(std::string& out, const http::Response& reply, unsigned version,
                                    bool head_only) {
  bool chunked = is_chunked(reply.headers);
  append_status_line(out, reply, version);
  append_header_lines(out, reply.headers, chunked);
  out += "\r\n";
  // A head-only reply keeps every header, including Content-Length, but sends no body bytes.
  if (head_only) return {};
  if (chunked) {
    append_chunked_body(out, reply.body);
    return {};
  }
  // A large unchunked body is not copied; the caller gets it back and must send it after out.
  if (reply.body.size() > BODY_COPY_LIMIT) return reply.body;
  out += reply.body;
  return {};
}

bool reply_keeps_alive(const http::Headers& headers, unsigned version) {
  auto connection = http::first_value(headers, "Connection");
  // HTTP/1.0 closes unless Connection lists keep-alive; 1.1 stays open unless it lists close.
  if (version < 11) return connection && http::lists_token(*connection, "keep-alive");
  return !connection || !http::lists_token(*connection, "close");
}

void make_closing_refusal(http::Response& reply, unsigned version) {
  // HTTP/1.0 already closes by default; the exact length lets the client read the whole refusal
  // before the close.
  if (version >= 11) http::set_header(reply.headers, "Connection", "close");
  http::set_header(reply.headers, "Content-Length", std::to_string(reply.body.size()));
}

}  // namespace velkor::server
