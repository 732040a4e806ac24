/*
 * Classifies incoming requests for the server. It rewrites a request target into the origin form
 * that may follow the robot's address, and it picks one of the four routes from the method, path
 * and headers. The path tests walk the path one segment at a time through a small reader that
 * moves forward only on an exact match. pick_route then combines the upgrade test with those path
 * tests.
 */
#include "server/route_match.hpp"

#include "text/text.hpp"

namespace velkor::server {

namespace {

// The path after the leading "/", consumed segment by segment.
class SegmentReader {
 public:
  explicit SegmentReader(std::string_view path)
      : rest_(path.starts_with('/') ? path.substr(1) : path) {}

  // Consumes `segment` and the one "/" after it when the next segment equals it byte for
  // byte; leaves the reader unchanged otherwise.
  bool take(std::string_view segment) {
    // When no "/" is left, end is npos, and substr(0, npos) takes the whole remainder as the last
    // segment.
    auto end = rest_.find('/');
    if (rest_.substr(0, end) != segment) return false;
    // With rest_ "status/" and segment "status", end is 6 and rest_ becomes empty, so one trailing
    // slash still reaches at_end.
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return true;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::optional<std::string> origin_form_target(std::string_view method, std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  if (target == "*") return method == "OPTIONS" ? std::optional<std::string>("*") : std::nullopt;
  // Absolute form: the path and query after the authority, which is dropped unread.
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  auto scheme = target.substr(0, scheme_end);
  if (!http::iequals(scheme, "http") && !http::iequals(scheme, "https")) return std::nullopt;
  auto rest = target.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos) return std::string("/");
  auto path_and_query = rest.substr(path_start);
  if (path_and_query.starts_with('/')) return std::string(path_and_query);
  return "/" + std::string(path_and_query);
}

bool is_status_path(std::string_view path) {
  SegmentReader reader(path);
  return reader.take("proxy") && reader.take("status") && reader.at_end();
}

bool is_proxy_prefix_path(std::string_view path) {
  return SegmentReader(path).take("proxy");
}

bool is_websocket_upgrade(std::string_view method, const http::Headers& headers) {
  if (method != "GET") return false;
  auto connection = http::first_value(headers, "Connection");
  auto upgrade = http::first_value(headers, "Upgrade");
  auto version = http::first_value(headers, "Sec-WebSocket-Version");
  return connection && http::lists_token(*connection, "upgrade") && upgrade &&
         http::iequals(*upgrade, "websocket") && version && *version == "13" &&
         http::has_header(headers, "Sec-WebSocket-Key");
}

RouteKind pick_route(std::string_view method, std::string_view path, const http::Headers& headers) {
  bool upgrade = is_websocket_upgrade(method, headers);
  // An upgrade to /proxy/status is the status socket. Any other /proxy path, upgrade or not, is
  // taken by ProxyPrefix before Relay is considered.
  if (upgrade && is_status_path(path)) return RouteKind::Status;
  if (is_proxy_prefix_path(path)) return RouteKind::ProxyPrefix;
  if (upgrade) return RouteKind::Relay;
  return RouteKind::Forward;
}

}  // namespace velkor::server
