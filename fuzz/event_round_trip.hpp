#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::fuzz {

// Reads `input` as an event; when it is accepted, writing it must give a text that reads
// back as the same event and writes again as the same text. Returns what went wrong, or
// nothing when the property holds (a refused input holds it trivially).
std::optional<std::string> check_event_round_trip(std::string_view input);

}  // namespace velkor::fuzz
