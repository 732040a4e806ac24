#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::fuzz {

// Runs a request target through the path matching and the query map and checks what must
// hold for every input: the route predicates agree with each other, a decoded query is
// valid UTF-8, and writing a query map and reading it back gives the same map. Returns what
// broke, if anything.
std::optional<std::string> check_route_query(std::string_view target);

}  // namespace velkor::fuzz
