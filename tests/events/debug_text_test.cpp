/*
 * Checks debug_text on one event of each kind, expecting a single line with the variant name, the
 * action and the payload fields. Addresses appear as Some(...) or None, and the error's empty
 * payload appears as (). Addresses are expected in lowercase, so FE80::1 becomes fe80::1, and
 * strings are expected quoted, with escapes.
 */
#include "events/debug_text.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace velkor::events {
namespace {

net::IpAddress ip(std::string_view text) {
  return net::parse_ip(text).value();
}

// One case; its name also becomes the test's name through the lambda after the table, so it may
// hold only letters, digits and '_'.
struct DebugCase {
  std::string name;
  Event event;
  std::string text;
};

// The case as the test list shows it: its name.
void PrintTo(const DebugCase& c, std::ostream* out) {
  *out << c.name;
}

class EventDebugText : public testing::TestWithParam<DebugCase> {};

TEST_P(EventDebugText, IsOneLine) {
  // The whole text must match byte for byte, so spacing, braces and field order are all part of
  // what is checked.
  EXPECT_EQ(debug_text(GetParam().event), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    DebugText, EventDebugText,
    testing::Values(
        DebugCase{"Status", Event::status(true),
                  "Status(EventContent { action: Set, payload: StatusEvent { status: true } })"},
        DebugCase{"Ip", Event::ip(ip("FE80::1")),
                  "Ip(EventContent { action: Set, payload: IpEvent { ip: Some(fe80::1) } })"},
        DebugCase{"NoIp", Event(IpContent{EventAction::Raise, {}}),
                  "Ip(EventContent { action: Raise, payload: IpEvent { ip: None } })"},
        DebugCase{"ProxyStatus", Event::proxy_status(false, std::nullopt),
                  "ProxyStatus(ProxyStatusEvent { version: 1, status: false, ip: None })"},
        DebugCase{"ProxyStatusIp", Event::proxy_status(true, ip("10.1.2.3")),
                  "ProxyStatus(ProxyStatusEvent { version: 1, status: true, ip: Some(10.1.2.3) })"},
        DebugCase{"Error", Event::error("no-ip-http", "No robot IP"),
                  "Error(EventContent { action: Raise, payload: ErrorMessage { error_code: "
                  "\"no-ip-http\", error_message: \"No robot IP\", payload: () } })"},
        // Quotation marks, backslashes and control characters escaped with a backslash.
        DebugCase{"ErrorEscapes",
                  Event::error("a\"b\\c", std::string("l\n\r\t\x1b\x7f\0 \xC3\xA9/'", 12)),
                  "Error(EventContent { action: Raise, payload: ErrorMessage { error_code: "
                  "\"a\\\"b\\\\c\", error_message: \"l\\n\\r\\t\\u{1b}\\u{7f}\\0 \xC3\xA9/'\", "
                  "payload: () } })"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkor::events
