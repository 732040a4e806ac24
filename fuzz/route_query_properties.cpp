#include "route_query_properties.hpp"

#include <curl/curl.h>

#include <cstdint>
#include <memory>

#include "http/forward.hpp"
#include "net/ip_address.hpp"
#include "net/query_map.hpp"
#include "relay/proxy_gate.hpp"
#include "server/route_match.hpp"

namespace velkor::fuzz {

namespace {

bool is_valid_utf8(std::string_view text) {
  return net::utf8_lossy(text) == text;
}

std::optional<std::string> check_path(std::string_view target) {
  auto path = net::path_of_target(target);
  if (path.empty()) return "empty path";
  if (path.find('?') != std::string_view::npos) return "path keeps the query";
  // The status path lies inside the proxy prefix: both routes must agree on it.
  if (server::is_status_path(path) && !server::is_proxy_prefix_path(path))
    return "status path outside the proxy prefix";
  return std::nullopt;
}

std::optional<std::string> check_query(std::string_view target) {
  auto query = net::query_of_target(target);
  auto pairs = net::parse_query_map(query);
  for (const auto& [name, value] : pairs)
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) return "decoded pair is not UTF-8";
  auto written = net::encode_query_map(pairs);
  if (pairs.empty() != written.empty()) return "empty map and empty text disagree";
  if (net::parse_query_map(written) != pairs) return "query map changed by a round trip";
  if (net::encode_query_map(net::parse_query_map(written)) != written)
    return "written query is not stable";
  return std::nullopt;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

// The URL as libcurl reads a CURLOPT_URL (with the path kept as it is, as the robot client
// asks): either libcurl refuses it, and connects nowhere, or it names the robot's host and
// port with no user info.
std::optional<std::string> check_robot_authority(const std::string& url,
                                                 const net::IpAddress& robot_ip,
                                                 std::uint16_t port) {
  UrlHandle parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return "curl_url failed";
  unsigned flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  if (url_part(parsed.get(), CURLUPART_HOST) != relay::robot_host_text(robot_ip))
    return "another host in " + url;
  if (url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT) != std::to_string(port))
    return "another port in " + url;
  if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD))
    return "user info in " + url;
  return std::nullopt;
}

// Every URL the relay gives libcurl for this target, for a robot at IPv4 and at IPv6: the
// forwarded request's and the relay's, built from the target as the routes keep it; and the
// URL built from the raw target, which must hold the authority even unchecked.
std::optional<std::string> check_robot_urls(std::string_view target) {
  static const net::IpAddress ROBOTS[] = {net::IpAddress::v4({192, 168, 1, 20}),
                                          *net::parse_ip("fd00::20")};
  for (const auto& robot_ip : ROBOTS) {
    auto port = relay::pick_robot_port(robot_ip);
    if (auto problem =
            check_robot_authority(relay::robot_http_url(robot_ip, target), robot_ip, port))
      return problem;
    for (auto method : {"GET", "OPTIONS"}) {
      auto origin_form = server::origin_form_target(method, target);
      if (!origin_form) continue;
      if (!origin_form->starts_with('/') && *origin_form != "*")
        return "kept a target that is not in origin form";
      auto path = net::path_of_target(*origin_form);
      auto query = net::parse_query_map(net::query_of_target(*origin_form));
      if (auto problem =
              check_robot_authority(http::robot_request_url(robot_ip, path, query), robot_ip, port))
        return problem;
      std::string relay_target(path);
      if (!query.empty()) relay_target += "?" + net::encode_query_map(query);
      if (auto problem = check_robot_authority(
              relay::robot_url("http", robot_ip, port, relay_target), robot_ip, port))
        return problem;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_route_query(std::string_view target) {
  // Replacing invalid bytes twice changes nothing more.
  auto lossy = net::utf8_lossy(target);
  if (net::utf8_lossy(lossy) != lossy) return "utf8_lossy is not idempotent";
  if (auto problem = check_path(target)) return problem;
  if (auto problem = check_query(target)) return problem;
  return check_robot_urls(target);
}

}  // namespace velkor::fuzz
