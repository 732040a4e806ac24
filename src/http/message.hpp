#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::http {

// One header line; names keep the spelling they arrived with.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Every header of a message in arrival order, repeated names included.
using Headers = std::vector<Header>;

// A reply as the routes build it, independent of the protocol that carries it.
struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // The status line's text exactly as the robot sent it, empty when it sent none; unset
  // for replies the relay builds itself, which take the standard text of their status.
  std::optional<std::string> reason = std::nullopt;
};

// ASCII case-insensitive equality, the rule for header names and tokens.
bool iequals(std::string_view a, std::string_view b);

// The first value under `name`, if any.
std::optional<std::string_view> first_value(const Headers& headers, std::string_view name);

bool has_header(const Headers& headers, std::string_view name);

// Replaces every value under `name` with the one given, appended at the end.
void set_header(Headers& headers, std::string_view name, std::string_view value);

void remove_header(Headers& headers, std::string_view name);

}  // namespace velkor::http
