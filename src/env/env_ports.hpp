#pragma once

#include <cstdint>
#include <string_view>

namespace velkor {

inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 14115;
inline constexpr std::uint16_t DEFAULT_LOCAL_ROBOT_PORT = 8080;

// The port named by the environment variable `name`, or `default_port` when it is unset,
// not UTF-8 or not a port. A value that is UTF-8 but not a port is reported on standard
// error. Never fails.
std::uint16_t read_port_from_env(const char* name, std::uint16_t default_port);

// The parsing rule alone: Unicode white space trimmed, an optional "+", ASCII digits only,
// at most 65535. Returns false for anything else.
bool parse_port(std::string_view text, std::uint16_t& port);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace velkor
