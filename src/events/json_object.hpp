#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/ip_address.hpp"

namespace velkor::events {

// One compact JSON object, its members in the order they are added. Every JSON text the
// program writes is built with it, so strings are escaped and values spelled one way.
class JsonObject {
 public:
  JsonObject& boolean(std::string_view name, bool value);
  JsonObject& number(std::string_view name, std::uint64_t value);
  JsonObject& string(std::string_view name, std::string_view value);
  // The string, or null when there is none.
  JsonObject& string_or_null(std::string_view name, std::optional<std::string_view> value);
  // The address's text, or null when there is none.
  JsonObject& ip_or_null(std::string_view name, const std::optional<net::IpAddress>& ip);
  JsonObject& null(std::string_view name);
  // A value that is already JSON, such as a nested object.
  JsonObject& json(std::string_view name, std::string_view value);
  // The object, closed.
  std::string text() const;

 private:
  void member(std::string_view name);
  std::string out_ = "{";
};

// `value` as a JSON string, escaped.
std::string json_string(std::string_view value);

}  // namespace velkor::events
