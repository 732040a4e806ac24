#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::fuzz {

// Checks the port parser against a plain model of its rule: surrounding white space
// trimmed, an optional "+", ASCII digits only, at most 65535. Returns what broke, if
// anything.
std::optional<std::string> check_port(std::string_view text);

}  // namespace velkor::fuzz
