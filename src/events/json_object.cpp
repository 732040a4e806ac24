/*
 * Builds a JSON object by appending each member to a buffer that starts as an open "{" and is
 * closed only by text(). Every name and string value goes through append_json_string, and each
 * adder returns the object so that calls chain.
 */
#include "events/json_object.hpp"

#include "events/string_escape.hpp"

namespace velkor::events {

void JsonObject::member(std::string_view name) {
  // The buffer holds only "{" before the first member, so every member after the first is preceded
  // by a comma and the first is not.
  if (out_.size() > 1) out_ += ',';
  append_json_string(out_, name);
  out_ += ':';
}

JsonObject& JsonObject::boolean(std::string_view name, bool value) {
  member(name);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::number(std::string_view name, std::uint64_t value) {
  member(name);
  out_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::string(std::string_view name, std::string_view value) {
  member(name);
  append_json_string(out_, value);
  return *this;
}

JsonObject& JsonObject::string_or_null(std::string_view name,
                                       std::optional<std::string_view> value) {
  return value ? string(name, *value) : null(name);
}

JsonObject& JsonObject::ip_or_null(std::string_view name, const std::optional<net::IpAddress>& ip) {
  return ip ? string(name, net::to_string(*ip)) : null(name);
}

JsonObject& JsonObject::null(std::string_view name) {
  member(name);
  out_ += "null";
  return *this;
}

JsonObject& JsonObject::json(std::string_view name, std::string_view value) {
  member(name);
  // The value is appended unchecked, so the caller must pass complete JSON.
  out_ += value;
  return *this;
}

std::string JsonObject::text() const {
  // Returns a closed copy and leaves the buffer open, so text() may be called again or more
  // members added afterwards.
  return out_ + '}';
}

std::string json_string(std::string_view value) {
  // Uses the same escaping as member values, quotes included.
  std::string out;
  append_json_string(out, value);
  return out;
}

}  // namespace velkor::events
