#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"

namespace velkor::http {

// One header line; names keep the spelling they arrived with.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Every header of a message in arrival order, repeated names included.
using Headers = std::vector<Header>;

// Why a streamed body ended early: it broke off (with the failure's one-line text), or its
// reader cancelled the wait.
struct BodyBreak {
  std::string description;
  bool cancelled = false;
};

// The rest of a body too large to hold whole, handed over piece by piece as it arrives.
// Dropping it drops whatever still produces the body.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece: an empty one at the body's clean end. Resumes on the caller's
  // executor; a cancelled wait gives a BodyBreak marked as cancelled.
  virtual boost::asio::awaitable<std::expected<std::string, BodyBreak>> next() = 0;
};

// A reply as the routes build it, independent of the protocol that carries it.
struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // The status line's text exactly as the robot sent it, empty when it sent none; unset
  // for replies the relay builds itself, which take the standard text of their status.
  std::optional<std::string> reason = std::nullopt;
  // Set when the body goes on past `body`: the protocol then frames it as a stream.
  std::shared_ptr<BodyStream> rest = nullptr;
};

// ASCII case-insensitive equality, the rule for header names and tokens.
using text::iequals;

// Statuses whose replies never carry a body or its length: 1xx, 204 and 304.
bool is_bodiless_status(unsigned status);

// The last step of every reply, the same on HTTP/1.1 and HTTP/2. A reply to HEAD, or with a
// status that has no body, drops its body. Any other reply that neither streams nor frames
// itself gets the length of its body. A reply to HEAD gets no length of its own: one would
// describe the body a GET gets, which only the robot's own length does.
void finish_reply(Response& reply, bool is_head);

// The first value under `name`, if any.
std::optional<std::string_view> first_value(const Headers& headers, std::string_view name);

bool has_header(const Headers& headers, std::string_view name);

// Replaces every value under `name` with the one given, appended at the end.
void set_header(Headers& headers, std::string_view name, std::string_view value);

void remove_header(Headers& headers, std::string_view name);

// Whether the comma-separated list `list` holds `token`, compared case-insensitively, the
// blanks around each element ignored.
bool lists_token(std::string_view list, std::string_view token);

// Whether any header under `name` lists `token`.
bool lists_token(const Headers& headers, std::string_view name, std::string_view token);

// Whether a Transfer-Encoding header ends with chunked: the body is then framed in chunks.
bool declares_chunked(const Headers& headers);

}  // namespace velkor::http
