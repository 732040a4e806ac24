#pragma once

#include <ostream>
#include <string>

namespace velkor::testing {

// One event as the window received it: its name and its JSON payload.
struct EmittedEvent {
  std::string name;
  std::string payload;
  bool operator==(const EmittedEvent&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const EmittedEvent& event) {
    return out << event.name << " " << event.payload;
  }
};

}  // namespace velkor::testing
