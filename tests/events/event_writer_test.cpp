/*
 * Checks that serialize_event writes each Event as compact JSON with its members in a fixed order,
 * and that deserialize_event reads that text back to an equal event which writes out to the same
 * bytes. One table of WriteCase rows drives both checks. Separate tests cover invalid UTF-8 in
 * texts, an error payload read as an empty object, and to_json, which writes a payload object
 * without the type and action around it.
 */
#include "events/event_writer.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "events/debug_text.hpp"
#include "events/event_reader.hpp"

namespace velkor::events {
namespace {

// Calls value() with no check, so only address texts that parse belong here.
net::IpAddress ip(std::string_view text) {
  return net::parse_ip(text).value();
}

// One table row: the name shown in the test list and used as the test's suffix, the event, and the
// exact JSON it must produce.
struct WriteCase {
  std::string name;
  Event event;
  std::string json;
};

// The case as the test list shows it: its name.
void PrintTo(const WriteCase& c, std::ostream* out) {
  *out << c.name;
}

class WrittenEvent : public testing::TestWithParam<WriteCase> {};

// The strings are compared exactly, so any added whitespace or reordered member fails the test.
TEST_P(WrittenEvent, IsCompactJsonInMemberOrder) {
  EXPECT_EQ(serialize_event(GetParam().event).value(), GetParam().json);
}

// Every written event reads back as the same event, and writing that gives the same text.
TEST_P(WrittenEvent, RoundTrips) {
  auto read = deserialize_event(GetParam().json);
  // On a failed read, the reader's error text becomes the failure message.
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, GetParam().event) << debug_text(*read);
  // Writing again after the read shows that reading loses nothing the writer uses.
  EXPECT_EQ(serialize_event(*read).value(), GetParam().json);
}

// Status and ip events sit inside an action and payload wrapper, while proxy_status is flat with a
// version number. IPv6 is written in lowercase compressed form, and a mapped address keeps its
// dotted tail. The escapes row passes the length 12 explicitly, because the NUL is the ninth of
// its 12 bytes and a plain char pointer would end the text there.
INSTANTIATE_TEST_SUITE_P(
    Writer, WrittenEvent,
    testing::Values(
        WriteCase{"Status", Event::status(true),
                  R"({"type":"status","action":"set","payload":{"status":true}})"},
        WriteCase{"StatusOff", Event::status(false),
                  R"({"type":"status","action":"set","payload":{"status":false}})"},
        WriteCase{"Ip", Event::ip(ip("127.0.0.1")),
                  R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1"}})"},
        WriteCase{"NoIp", Event::ip(std::nullopt),
                  R"({"type":"ip","action":"set","payload":{"ip":null}})"},
        WriteCase{"IpV6Normalised", Event::ip(ip("FE80:0:0:0:0:0:0:1")),
                  R"({"type":"ip","action":"set","payload":{"ip":"fe80::1"}})"},
        WriteCase{"IpV6Mapped", Event::ip(ip("0:0:0:0:0:FFFF:7F00:1")),
                  R"({"type":"ip","action":"set","payload":{"ip":"::ffff:127.0.0.1"}})"},
        WriteCase{"ProxyStatus", Event::proxy_status(false, std::nullopt),
                  R"({"type":"proxy_status","version":1,"status":false,"ip":null})"},
        WriteCase{"ProxyStatusIp", Event::proxy_status(true, ip("::1")),
                  R"({"type":"proxy_status","version":1,"status":true,"ip":"::1"})"},
        WriteCase{"ProxyStatusVersion255", Event(ProxyStatusEvent{255, true, ip("10.0.0.2")}),
                  R"({"type":"proxy_status","version":255,"status":true,"ip":"10.0.0.2"})"},
        WriteCase{"Error",
                  Event::error("invalid-command",
                               "Invalid command, please check your command and try again."),
                  R"({"type":"error","action":"raise","payload":{"error_code":"invalid-command",)"
                  R"("error_message":"Invalid command, please check your command and try )"
                  R"(again.","payload":null}})"},
        WriteCase{"ErrorSetAction", Event(ErrorContent{EventAction::Set, {"a", "b"}}),
                  R"({"type":"error","action":"set","payload":{"error_code":"a",)"
                  R"("error_message":"b","payload":null}})"},
        // Quotation marks, backslashes and control characters escaped; "/" and non-ASCII raw.
        WriteCase{"ErrorEscapes",
                  Event::error("q\"b\\s/", std::string("\b\t\n\f\r\x01\x1f\x7f\0 \xC3\xA9", 12)),
                  R"({"type":"error","action":"raise","payload":{"error_code":"q\"b\\s/",)"
                  R"("error_message":"\b\t\n\f\r\u0001\u001f)"
                  "\x7f"
                  R"(\u0000 )"
                  "\xC3\xA9"
                  R"(","payload":null}})"}),
    [](const auto& info) { return info.param.name; });

// Going by the expected text, "\xFF" turns into one U+FFFD and the cut-off "\xE2\x82" into two,
// one for each byte.
TEST(Writer, InvalidUtf8BecomesReplacementCharacter) {
  // Texts built inside the program may carry stray bytes; the output must stay valid JSON.
  auto json = serialize_event(Event::error("c", "bad \xFF byte \xE2\x82")).value();
  EXPECT_EQ(json,
            "{\"type\":\"error\",\"action\":\"raise\",\"payload\":{\"error_code\":\"c\","
            "\"error_message\":\"bad \xEF\xBF\xBD byte \xEF\xBF\xBD\xEF\xBF\xBD\","
            "\"payload\":null}}");
  // The replaced text must also be accepted by the reader.
  EXPECT_TRUE(deserialize_event(json).has_value());
}

// Once read, an empty payload object is no different from null, so it is written back as null.
TEST(Writer, ErrorPayloadReadFromEmptyObjectIsWrittenAsNull) {
  auto read = deserialize_event(
      R"({"type":"error","action":"raise","payload":{"error_code":"c","error_message":"m",)"
      R"("payload":{}}})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(serialize_event(*read).value(),
            R"({"type":"error","action":"raise","payload":{"error_code":"c",)"
            R"("error_message":"m","payload":null}})");
}

// The window payloads appear alone, and an ErrorMessage still carries "payload":null.
TEST(PayloadWriter, WritesThePayloadObjectsOfTheWindowEvents) {
  EXPECT_EQ(to_json(StatusEvent{true}), R"({"status":true})");
  EXPECT_EQ(to_json(IpEvent{ip("192.168.1.2")}), R"({"ip":"192.168.1.2"})");
  EXPECT_EQ(to_json(IpEvent{std::nullopt}), R"({"ip":null})");
  EXPECT_EQ(to_json(ErrorMessage{"ERR001", "Velkor failed to connect to Quorvix"}),
            R"({"error_code":"ERR001","error_message":"Velkor failed to connect to Quorvix",)"
            R"("payload":null})");
}

}  // namespace
}  // namespace velkor::events
