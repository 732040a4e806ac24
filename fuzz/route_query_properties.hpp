#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::fuzz {

// Runs a request target through the path matching and the query map and checks what must
// hold for every input: the route predicates agree with each other, a decoded query is
// valid UTF-8, writing a query map and reading it back gives the same map, and every URL
// the relay would give libcurl for it names the robot's host and port, as libcurl's own URL
// parser reads it. Returns what broke, if anything.
std::optional<std::string> check_route_query(std::string_view target);

}  // namespace velkor::fuzz
