#include "route_query_properties.hpp"

#include "server/query_map.hpp"
#include "server/route_match.hpp"

namespace velkor::fuzz {

namespace {

bool is_valid_utf8(std::string_view text) {
  return server::utf8_lossy(text) == text;
}

std::optional<std::string> check_path(std::string_view target) {
  auto path = server::path_of_target(target);
  if (path.empty()) return "empty path";
  if (path.find('?') != std::string_view::npos) return "path keeps the query";
  // The status path lies inside the proxy prefix: both routes must agree on it.
  if (server::is_status_path(path) && !server::is_proxy_prefix_path(path))
    return "status path outside the proxy prefix";
  return std::nullopt;
}

std::optional<std::string> check_query(std::string_view target) {
  auto query = server::query_of_target(target);
  auto pairs = server::parse_query_map(query);
  for (const auto& [name, value] : pairs)
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) return "decoded pair is not UTF-8";
  auto written = server::encode_query_map(pairs);
  if (pairs.empty() != written.empty()) return "empty map and empty text disagree";
  if (server::parse_query_map(written) != pairs) return "query map changed by a round trip";
  if (server::encode_query_map(server::parse_query_map(written)) != written)
    return "written query is not stable";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_route_query(std::string_view target) {
  // Replacing invalid bytes twice changes nothing more.
  auto lossy = server::utf8_lossy(target);
  if (server::utf8_lossy(lossy) != lossy) return "utf8_lossy is not idempotent";
  if (auto problem = check_path(target)) return problem;
  return check_query(target);
}

}  // namespace velkor::fuzz
