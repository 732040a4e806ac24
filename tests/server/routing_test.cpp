// The pure pieces of the HTTP road: route matching, query maps, CORS, the gate and the
// robot's address.
#include <gtest/gtest.h>

#include <cstdlib>

#include "events/event.hpp"
#include "net/ip_address.hpp"
#include "net/query_map.hpp"
#include "relay/proxy_gate.hpp"
#include "server/cors.hpp"
#include "server/route_match.hpp"

namespace velkor::server {
namespace {

// A complete WebSocket handshake head: GET, a Connection list that holds the Upgrade token among
// others, an Upgrade value in mixed case, version 13 and a key. Tests remove or overwrite one
// header of it at a time.
http::Headers upgrade_headers() {
  return {{"Host", "127.0.0.1"},
          {"Connection", "keep-alive, Upgrade"},
          {"Upgrade", "WebSocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

// The expected kinds show the order of the checks. Status needs the exact path "/proxy/status",
// with one trailing slash or a query allowed, and a full upgrade. Anything else under "/proxy"
// goes to ProxyPrefix, including doubled slashes, an extra segment, or the status path without an
// upgrade. Paths outside the prefix become Relay with an upgrade and Forward without one. The
// prefix match is case-sensitive and ends at a segment, so "/Proxy/status", "/proxyx" and
// "//proxy" all fall outside it.
TEST(RouteMatch, PicksTheFirstRouteThatTakesTheRequest) {
  struct Case {
    const char* method;
    const char* target;
    bool upgrade;
    RouteKind expected;
  };
  const Case cases[] = {
      {"GET", "/proxy/status", true, RouteKind::Status},
      {"GET", "/proxy/status/", true, RouteKind::Status},
      {"GET", "/proxy/status?x=1", true, RouteKind::Status},
      {"GET", "/proxy/status//", true, RouteKind::ProxyPrefix},
      {"GET", "/proxy/status/x", true, RouteKind::ProxyPrefix},
      {"GET", "/proxy//status", true, RouteKind::ProxyPrefix},
      {"GET", "/proxy/status", false, RouteKind::ProxyPrefix},
      {"GET", "/proxy/other", true, RouteKind::ProxyPrefix},
      {"POST", "/proxy", false, RouteKind::ProxyPrefix},
      {"GET", "/proxy/", false, RouteKind::ProxyPrefix},
      {"GET", "/Proxy/status", true, RouteKind::Relay},
      {"GET", "/proxyx", true, RouteKind::Relay},
      {"GET", "/proxyx", false, RouteKind::Forward},
      {"GET", "//proxy", false, RouteKind::Forward},
      {"GET", "/motion?proxy", true, RouteKind::Relay},
      {"POST", "/motion", true, RouteKind::Forward},  // an upgrade is a GET
      {"GET", "", false, RouteKind::Forward},
  };
  for (const auto& c : cases) {
    // Requests that are not upgrades still carry a Host header, so the only thing that differs
    // between the two header sets is the upgrade.
    auto headers = c.upgrade ? upgrade_headers() : http::Headers{{"Host", "x"}};
    // pick_route only ever sees the path without its query, so the "?proxy" in "/motion?proxy"
    // cannot move that request under the proxy prefix.
    EXPECT_EQ(pick_route(c.method, net::path_of_target(c.target), headers), c.expected)
        << c.method << " " << c.target << " upgrade=" << c.upgrade;
  }
}

// Each check breaks one condition: a missing key, Connection or Upgrade header, a version other
// than 13, a Connection list without the Upgrade token, or another Upgrade protocol. The
// Connection token is matched without regard to case ("UPGRADE" passes), but the method must be
// exactly "GET".
TEST(RouteMatch, UpgradeNeedsEveryWebSocketCondition) {
  EXPECT_TRUE(is_websocket_upgrade("GET", upgrade_headers()));
  // Each call starts from a fresh copy of the full set, so the changes never add up across checks.
  auto without = [](std::string_view name) {
    auto headers = upgrade_headers();
    http::remove_header(headers, name);
    return headers;
  };
  auto with = [](std::string_view name, std::string_view value) {
    auto headers = upgrade_headers();
    http::set_header(headers, name, value);
    return headers;
  };
  EXPECT_FALSE(is_websocket_upgrade("GET", without("Sec-WebSocket-Key")));
  EXPECT_FALSE(is_websocket_upgrade("GET", without("Connection")));
  EXPECT_FALSE(is_websocket_upgrade("GET", without("Upgrade")));
  EXPECT_FALSE(is_websocket_upgrade("GET", with("Sec-WebSocket-Version", "8")));
  EXPECT_FALSE(is_websocket_upgrade("GET", with("Connection", "keep-alive")));
  EXPECT_FALSE(is_websocket_upgrade("GET", with("Upgrade", "h2c")));
  EXPECT_TRUE(is_websocket_upgrade("GET", with("Connection", "UPGRADE")));
  EXPECT_FALSE(is_websocket_upgrade("get", upgrade_headers()));
}

// The path ends at the first '?'. Percent escapes are not decoded, so "%2F" is not a separator,
// and an empty path part becomes "/".
TEST(RouteMatch, PathIsTheTargetWithoutQuery) {
  EXPECT_EQ(net::path_of_target("/a/b?c=d"), "/a/b");
  EXPECT_EQ(net::path_of_target("/a%2Fb"), "/a%2Fb");
  EXPECT_EQ(net::path_of_target("?x"), "/");
}

// Targets starting with '/' are kept as they are, even "//a:1/b". Absolute http or https URLs,
// with the scheme in any case, lose scheme, userinfo, host and port, keeping the path and query
// with "/" when the path is empty. "*" passes only with OPTIONS. Authority form, relative paths, a
// bare query, an empty target, other schemes and "http:/x" all give nullopt.
TEST(RouteMatch, OnlyOriginFormTargetsAreKept) {
  const struct {
    const char* method;
    const char* target;
    std::optional<std::string> kept;
  } cases[] = {
      {"GET", "/a/b?c", "/a/b?c"},
      {"GET", "//a:1/b", "//a:1/b"},
      {"GET", "http://host:1/p/q?r", "/p/q?r"},
      {"GET", "HTTPS://user@host:1?r", "/?r"},
      {"GET", "http://host:1", "/"},
      {"OPTIONS", "*", "*"},
      {"GET", "*", std::nullopt},
      {"GET", "@127.0.0.1:1/x", std::nullopt},
      {"GET", "127.0.0.1:1", std::nullopt},
      {"CONNECT", "host:443", std::nullopt},
      {"GET", "x/y", std::nullopt},
      {"GET", "?x", std::nullopt},
      {"GET", "", std::nullopt},
      {"GET", "ftp://host/x", std::nullopt},
      {"GET", "http:/x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(origin_form_target(c.method, c.target), c.kept) << c.method << " " << c.target;
}

// For duplicate keys the last value wins. '+' and %20 both become a space, empty pairs are
// skipped, and a key without '=' gets an empty value. Only the first '=' splits a pair, and
// malformed escapes stay literal. Decoded bytes that are not valid UTF-8 become the replacement
// character: a sequence that is cut short gives one, while each byte of an encoded surrogate gives
// its own, three in all.
TEST(QueryMap, DecodesFormData) {
  struct Case {
    const char* query;
    net::QueryMap expected;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&a=2", {{"a", "2"}}},
      {"a=%20b+c", {{"a", " b c"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"flag", {{"flag", ""}}},
      {"=v", {{"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"u=%C3%A9", {{"u", "\xC3\xA9"}}},
      {"u=%FF", {{"u", "\xEF\xBF\xBD"}}},
      {"u=%E2%82", {{"u", "\xEF\xBF\xBD"}}},  // cut short: one replacement
      {"u=%E2%82x", {{"u", "\xEF\xBF\xBDx"}}},
      {"u=%ED%A0%80", {{"u", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},  // surrogate
      {"%F0%9F%A4%96=robot", {{"\xF0\x9F\xA4\x96", "robot"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(net::parse_query_map(c.query), c.expected) << c.query;
}

// Space is written as '+'. '*', '-', '.' and '_' stay as they are, while '~', '!', '+', '&', '='
// and every byte outside ASCII are escaped in uppercase hex, one escape per byte. Pairs are joined
// with '&'.
TEST(QueryMap, EncodesFormData) {
  EXPECT_EQ(net::encode_query_map({}), "");
  EXPECT_EQ(net::encode_query_map({{"a", "2"}}), "a=2");
  EXPECT_EQ(net::encode_query_map({{"a b", "c+d&e=f"}, {"z", "*-._~!"}}),
            "a+b=c%2Bd%26e%3Df&z=*-._%7E%21");
  EXPECT_EQ(net::encode_query_map({{"\xC3\xA9", ""}}), "%C3%A9=");
  // Decoding what was encoded gives the map back.
  net::QueryMap map{{"k", " %+&=\xE2\x82\xAC"}, {"", "x"}};
  // The round trip covers a space, '%', '+', '&', '=', a three-byte character and an empty key,
  // each of which must survive encoding and decoding.
  EXPECT_EQ(net::parse_query_map(net::encode_query_map(map)), map);
}

// The query is everything after the first '?', so any later '?' stays in it. It is empty when
// there is no '?' or nothing follows it.
TEST(QueryMap, QueryOfTarget) {
  EXPECT_EQ(net::query_of_target("/a"), "");
  EXPECT_EQ(net::query_of_target("/a?"), "");
  EXPECT_EQ(net::query_of_target("/a?b=c?d"), "b=c?d");
}

// Keeps the CORS headers and Vary in their order, so the comparisons ignore unrelated headers but
// still catch a wrong order or a doubled header.
std::vector<http::Header> cors_part(const http::Response& reply) {
  std::vector<http::Header> cors;
  for (const auto& h : reply.headers)
    if (h.name.starts_with("Access-Control") || h.name == "Vary") cors.push_back(h);
  return cors;
}

// The Origin header comes twice, and only the first value, "null", is echoed. The robot's "*"
// origin and its Vary are replaced, credentials are set to "true", and X-Other stays untouched.
TEST(Cors, EchoesTheFirstOriginWithCredentials) {
  http::Response reply{.status = 200,
                       .headers = {{"Access-Control-Allow-Origin", "*"},
                                   {"Vary", "Accept-Encoding"},
                                   {"X-Other", "kept"}},
                       .body = "b"};
  add_cors_headers(reply, {{"Origin", "null"}, {"Origin", "http://second"}});
  EXPECT_EQ(http::first_value(reply.headers, "X-Other"), "kept");
  std::vector<http::Header> expected = {
      {"Access-Control-Allow-Origin", "null"},
      {"Access-Control-Allow-Credentials", "true"},
      {"Vary", "Origin"},
      {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
      {"Access-Control-Allow-Headers",
       "Accept, Accept-Language, Content-Language, Content-Type, Authorization"},
      {"Access-Control-Max-Age", "86400"}};
  EXPECT_EQ(cors_part(reply), expected);
}

// Without an Origin, the Allow-Origin header becomes "*". It replaces the robot's header even
// though that name is written in lowercase. The robot's Vary and credentials stay, and
// Allow-Headers echoes the request's Access-Control-Request-Headers.
TEST(Cors, WithoutOriginLeavesTheRobotsOwnVaryAndCredentials) {
  http::Response reply{.status = 200,
                       .headers = {{"Vary", "Accept-Encoding"},
                                   {"Access-Control-Allow-Credentials", "true"},
                                   {"access-control-allow-origin", "http://robot"}},
                       .body = {}};
  add_cors_headers(reply, {{"Access-Control-Request-Headers", "content-type, x-trace"}});
  EXPECT_EQ(http::first_value(reply.headers, "Vary"), "Accept-Encoding");
  EXPECT_EQ(http::first_value(reply.headers, "Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(http::first_value(reply.headers, "Access-Control-Allow-Origin"), "*");
  // The count: 3 headers from the robot, with the origin header replaced in place, plus
  // Allow-Methods, Allow-Headers and Max-Age added, gives 6.
  EXPECT_EQ(reply.headers.size(), 6u);  // the robot's origin header replaced, not doubled
  EXPECT_EQ(http::first_value(reply.headers, "Access-Control-Allow-Headers"),
            "content-type, x-trace");
}

TEST(Cors, PreflightIs204WithOnlyCorsHeaders) {
  // With an Origin, the six headers are the same as in the first CORS test: origin, credentials,
  // Vary, methods, headers and max age.
  auto reply = build_preflight_response({{"Origin", "http://page"}});
  EXPECT_EQ(reply.status, 204u);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.headers.size(), 6u);
}

// Takes the flag first for readability; make_proxy_state wants the address first.
relay::SharedProxyState make_state(bool active, std::optional<net::IpAddress> ip) {
  return relay::make_proxy_state(ip, active);
}

// The active flag is checked before the address, so an inactive relay gives ProxyNotRunning even
// when it has an IP. A value comes back only when the relay is active and has an address.
TEST(ProxyGate, RefusesUntilEnabledAndAddressed) {
  auto robot = net::IpAddress::v4({192, 168, 1, 20});
  EXPECT_EQ(relay::gate_robot_ip(make_state(false, std::nullopt)).error(),
            relay::ProxyGateError::ProxyNotRunning);
  EXPECT_EQ(relay::gate_robot_ip(make_state(false, robot)).error(),
            relay::ProxyGateError::ProxyNotRunning);
  EXPECT_EQ(relay::gate_robot_ip(make_state(true, std::nullopt)).error(),
            relay::ProxyGateError::NoIp);
  EXPECT_EQ(relay::gate_robot_ip(make_state(true, robot)).value(), robot);
  EXPECT_EQ(relay::gate_error_text(relay::ProxyGateError::ProxyNotRunning),
            "Proxy is not activated, please activate the proxy.");
  EXPECT_EQ(relay::gate_error_text(relay::ProxyGateError::NoIp),
            "No IP address provided for the robot, please provide one.");
}

TEST(ProxyGate, LocalRobotPortComesFromTheEnvironmentAtEveryCall) {
  auto local = *net::parse_ip("127.0.0.1");
  unsetenv("ROBOT_PORT_LOCALHOST");
  EXPECT_EQ(relay::pick_robot_port(local), 8080);
  setenv("ROBOT_PORT_LOCALHOST", "9000", 1);
  EXPECT_EQ(relay::pick_robot_port(local), 9000);
  for (const char* other : {"127.0.0.2", "::1", "::ffff:127.0.0.1", "fd00::20", "10.0.0.1"})
    EXPECT_EQ(relay::pick_robot_port(*net::parse_ip(other)), 80) << other;
  setenv("ROBOT_PORT_LOCALHOST", "robot", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(relay::pick_robot_port(local), 8080);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ROBOT_PORT_LOCALHOST=robot is not a valid u16; using 8080\n");
  unsetenv("ROBOT_PORT_LOCALHOST");
}

TEST(ProxyGate, RobotAddressForms) {
  unsetenv("ROBOT_PORT_LOCALHOST");
  EXPECT_EQ(relay::robot_http_url(*net::parse_ip("192.168.1.20"), "/motion"),
            "http://192.168.1.20:80/motion");
  EXPECT_EQ(relay::robot_ws_url(*net::parse_ip("192.168.1.20"), "/motion"),
            "ws://192.168.1.20:80/motion");
  // An IPv6 host is bracketed and written in its compressed lowercase form.
  EXPECT_EQ(relay::robot_http_url(*net::parse_ip("FD00:0:0::20"), "/"), "http://[fd00::20]:80/");
  // The path is passed on without normalizing, so "/a/../b" reaches the robot unchanged.
  EXPECT_EQ(relay::robot_http_url(*net::parse_ip("127.0.0.1"), "/a/../b"),
            "http://127.0.0.1:8080/a/../b");
  // No target text reaches the authority: the path always starts after a "/".
  EXPECT_EQ(relay::robot_http_url(*net::parse_ip("10.0.0.2"), "@127.0.0.1:9/x"),
            "http://10.0.0.2:80/@127.0.0.1:9/x");
  // An empty path becomes "/", and the explicit port replaces the one pick_robot_port would
  // choose.
  EXPECT_EQ(relay::robot_url("ws", *net::parse_ip("::1"), 81, ""), "ws://[::1]:81/");
}

}  // namespace
}  // namespace velkor::server
