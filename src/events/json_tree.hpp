#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::events {

struct JsonMember;

// A JSON value as read, with every object member kept in order, repeated names included,
// so that the event reader can refuse a repeated member instead of silently keeping one.
struct JsonNode {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  // Set for a number written as an integer (no fraction, no exponent) that is not negative.
  std::optional<std::uint64_t> unsigned_integer;
  std::string text;
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string name;
  JsonNode value;
};

// Reads one JSON text (RFC 8259, UTF-8 checked) with at most `max_depth` nested arrays and
// objects, the outermost counting as the first. Only JSON white space may follow the value.
// Never throws; the failure text is for developers only.
std::expected<JsonNode, std::string> parse_json_tree(std::string_view text, std::size_t max_depth);

}  // namespace velkor::events
