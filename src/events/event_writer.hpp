#pragma once

#include <expected>
#include <string>

#include "events/event.hpp"

namespace velkor::events {

// The compact JSON of an event, "type" first and the members in their fixed order. It
// cannot fail with these types; the failure outcome exists for the sake of its callers.
std::expected<std::string, std::string> serialize_event(const Event& event);

// The payload objects alone, as the window events carry them.
std::string to_json(const ErrorMessage& message);
std::string to_json(const StatusEvent& status);
std::string to_json(const IpEvent& ip);

}  // namespace velkor::events
