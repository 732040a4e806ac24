#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "events/event.hpp"

namespace velkor::events {

// Arrays and objects may nest this deep, the outermost counting as the first.
inline constexpr std::size_t MAX_EVENT_NESTING = 127;

// Reads one event from a client's message, in the object form ("type" anywhere among the
// members) or the array form (the tag first, then the fields by position). Every refusal
// is one failure; its text names the reason for developers and is shown to nobody.
// Never throws, and deep nesting fails at the limit instead of recursing further.
std::expected<Event, std::string> deserialize_event(std::string_view text);

}  // namespace velkor::events
