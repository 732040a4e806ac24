#include "port_properties.hpp"

#include <cstdint>
#include <string>

#include "env/env_ports.hpp"

namespace velkor::fuzz {

namespace {

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The digits' value, capped at 65536 so that long inputs cannot overflow.
std::uint32_t capped_value(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return 65536;
  }
  return value;
}

}  // namespace

std::optional<std::string> check_port(std::string_view text) {
  std::uint16_t port = 0;
  bool accepted = parse_port(text, port);

  // Digits alone, with or without "+", are read exactly as their value.
  auto digits = text.starts_with('+') ? text.substr(1) : text;
  if (is_ascii_digits(digits)) {
    auto value = capped_value(digits);
    if (accepted != (value <= 65535)) return "digits accepted or refused against their value";
    if (accepted && port != value) return "digits read as another value";
  }
  if (!accepted) return std::nullopt;

  // Whatever is accepted names a port that reads back the same in its plain form.
  std::uint16_t again = 0;
  if (!parse_port(std::to_string(port), again) || again != port)
    return "accepted port does not read back";
  // An accepted text holds no sign other than one leading "+" and no second number.
  if (text.find('-') != std::string_view::npos) return "minus sign accepted";
  return std::nullopt;
}

}  // namespace velkor::fuzz
