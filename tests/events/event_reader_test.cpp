/*
 * Checks deserialize_event against tables of accepted and refused JSON texts, and against nesting
 * depth. An accepted case must give an Event equal to the expected one, in either the object form
 * with a "type" tag or the array form with positional fields. A refused case must give an empty
 * result. The nesting tests pin the depth limit at 127 levels and require input 100,000 levels
 * deep, closed or not, to be refused by a call that returns.
 */
#include "events/event_reader.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "events/debug_text.hpp"

namespace velkor::events {
namespace {

// Builds an expected address from a literal; the UpperCaseIpv6 case relies on "FE80::1" and
// "fe80::1" giving equal events.
net::IpAddress ip(std::string_view text) {
  return net::parse_ip(text).value();
}

const Event IP_LOCAL = Event::ip(ip("127.0.0.1"));

// One accepted case; its name is also the test's name, so it may hold only letters, digits and
// '_'.
struct ReadCase {
  std::string name;
  std::string input;
  // The event the input must read as, compared whole with ==, so every field, including the
  // version and the action, must match.
  Event expected;
};

// The case as the test list shows it: its name.
void PrintTo(const ReadCase& c, std::ostream* out) {
  *out << c.name;
}

// Parameterised over ReadCase; each instance takes its test name from the case through the lambda
// after the table.
class AcceptedEvent : public testing::TestWithParam<ReadCase> {};

TEST_P(AcceptedEvent, Reads) {
  auto event = deserialize_event(GetParam().input);
  // ASSERT stops before the dereference below when nothing was read, and the streamed input and
  // error are built only on that failure, so error() is asked only of an empty result.
  ASSERT_TRUE(event.has_value()) << GetParam().input << ": " << event.error();
  // On a mismatch, the read event is shown as debug_text gives it: the one-line form checked in
  // the debug text tests.
  EXPECT_EQ(*event, GetParam().expected) << debug_text(*event);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, AcceptedEvent,
    testing::Values(
        // The two forms, with the tag anywhere among the members.
        ReadCase{"TypeFirst", R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1"}})",
                 IP_LOCAL},
        ReadCase{"TypeLast", R"({"action":"set","payload":{"ip":"127.0.0.1"},"type":"ip"})",
                 IP_LOCAL},
        ReadCase{"TypeBetween", R"({"action":"set","type":"ip","payload":{"ip":"127.0.0.1"}})",
                 IP_LOCAL},
        ReadCase{"ArrayForm", R"(["ip","set",{"ip":"127.0.0.1"}])", IP_LOCAL},
        ReadCase{"ArrayPayload", R"({"type":"ip","action":"set","payload":["127.0.0.1"]})",
                 IP_LOCAL},
        ReadCase{"ArrayEverywhere", R"(["ip","set",["127.0.0.1"]])", IP_LOCAL},
        ReadCase{"Whitespace",
                 " \t\r\n{ \"type\" : \"ip\" , \"action\" : \"set\" , "
                 "\"payload\" : { \"ip\" : \"127.0.0.1\" } } \n\r\t ",
                 IP_LOCAL},
        ReadCase{"EscapedNames",
                 R"({"t\u0079pe":"\u0069p","action":"s\u0065t","payload":{"ip":"127.0.0.\u0031"}})",
                 IP_LOCAL},
        ReadCase{"TrailingLineBreak",
                 "{\"type\":\"ip\",\"action\":\"set\",\"payload\":{\"ip\":\"127.0.0.1\"}}\n",
                 IP_LOCAL},
        // Addresses: absent, null, IPv6 forms.
        ReadCase{"EmptyIpPayload", R"({"type":"ip","action":"set","payload":{}})",
                 Event::ip(std::nullopt)},
        ReadCase{"NullIp", R"({"type":"ip","action":"set","payload":{"ip":null}})",
                 Event::ip(std::nullopt)},
        ReadCase{"UpperCaseIpv6", R"({"type":"ip","action":"set","payload":{"ip":"FE80::1"}})",
                 Event::ip(ip("fe80::1"))},
        ReadCase{"MappedIpv6",
                 R"({"type":"ip","action":"set","payload":{"ip":"::ffff:127.0.0.1"}})",
                 Event::ip(ip("::ffff:127.0.0.1"))},
        // Action forms.
        ReadCase{"ActionObjectNull",
                 R"({"type":"ip","action":{"set":null},"payload":{"ip":"127.0.0.1"}})", IP_LOCAL},
        ReadCase{"ActionObjectEmpty",
                 R"({"type":"ip","action":{"set":{}},"payload":{"ip":"127.0.0.1"}})", IP_LOCAL},
        ReadCase{"RaiseOnIp", R"({"type":"ip","action":{"raise":null},"payload":{}})",
                 Event(IpContent{EventAction::Raise, {}})},
        // Unknown members anywhere, holding anything, repeated or not.
        ReadCase{"UnknownMembers",
                 R"({"x":[1,{"a":null}],"type":"ip","action":"set","x":"again","payload":)"
                 R"({"ip":"127.0.0.1","port":80,"deep":[[[{}]]]},"version":1e300})",
                 IP_LOCAL},
        ReadCase{"TypeInsidePayloadIgnored",
                 R"({"type":"status","action":"set","payload":{"type":"ip","status":true}})",
                 Event::status(true)},
        // The other variants.
        ReadCase{"Status", R"({"type":"status","action":"set","payload":{"status":false}})",
                 Event::status(false)},
        ReadCase{"StatusArray", R"(["status","set",[true]])", Event::status(true)},
        ReadCase{"Error",
                 R"({"type":"error","action":"raise","payload":{"error_code":"c\"1",)"
                 R"("error_message":"\u00e9\ud83d\ude00\n","payload":null}})",
                 Event::error("c\"1", "\xC3\xA9\xF0\x9F\x98\x80\n")},
        ReadCase{"ErrorEmptyObjectPayload",
                 R"({"type":"error","action":"raise","payload":{"payload":{},)"
                 R"("error_message":"m","error_code":""}})",
                 Event::error("", "m")},
        ReadCase{"ErrorArray", R"(["error","raise",["c","m",null]])", Event::error("c", "m")},
        ReadCase{"ProxyStatus", R"({"type":"proxy_status","version":1,"status":true,"ip":null})",
                 Event::proxy_status(true, std::nullopt)},
        ReadCase{"ProxyStatusNoIp", R"({"status":false,"version":1,"type":"proxy_status"})",
                 Event::proxy_status(false, std::nullopt)},
        ReadCase{"ProxyStatusArray", R"(["proxy_status",1,true,"::1"])",
                 Event::proxy_status(true, ip("::1"))},
        ReadCase{"VersionZero", R"({"type":"proxy_status","version":0,"status":true})",
                 Event(ProxyStatusEvent{0, true, std::nullopt})},
        ReadCase{"Version255", R"({"type":"proxy_status","version":255,"status":true})",
                 Event(ProxyStatusEvent{255, true, std::nullopt})}),
    [](const auto& info) { return info.param.name; });

// One refused case needs only a name and a text, since any failure passes.
struct RefusedCase {
  std::string name;
  // Kept as std::string so it may hold a NUL byte, as the TrailingNul case does by appending '\0'
  // after building the string.
  std::string input;
};

// The case as the test list shows it: its name.
void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusedEvent : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedEvent, Fails) {
  // Every refused text must give no event, whatever the reason; the test does not look at the
  // error.
  auto event = deserialize_event(GetParam().input);
  // debug_text(*event) is evaluated only when the check fails, that is, when a value was read, so
  // the dereference always has an event to show.
  EXPECT_FALSE(event.has_value()) << GetParam().input << " read as " << debug_text(*event);
}

// The refusals cover the following. Text that is not exactly one object or array, including
// trailing bytes other than JSON whitespace (a form feed or a NUL). Invalid or overlong UTF-8, and
// raw or escaped lone surrogates. Raw control characters in strings. Duplicate members. A tag that
// is not one of the known lowercase names. Array forms of the wrong length. Unknown or capitalised
// actions. Versions outside 0 to 255 or not written as plain integers. The array form needs every
// field, while the object form of proxy_status may omit "ip", and the error payload must be null
// or {}.
INSTANTIATE_TEST_SUITE_P(
    Reader, RefusedEvent,
    testing::Values(
        // Not one JSON object or array.
        RefusedCase{"Empty", ""}, RefusedCase{"Blank", " \n"}, RefusedCase{"String", R"("ip")"},
        RefusedCase{"Number", "1"}, RefusedCase{"Null", "null"},
        RefusedCase{"Truncated", R"({"type":"ip","action":"set","payload":{"ip":"127.0.0.1"})"},
        RefusedCase{"SecondValue",
                    R"({"type":"status","action":"set","payload":{"status":true}}{})"},
        RefusedCase{"TrailingComma",
                    R"({"type":"status","action":"set","payload":{"status":true}},)"},
        RefusedCase{"TrailingX", R"({"type":"status","action":"set","payload":{"status":true}}x)"},
        RefusedCase{"TrailingFormFeed",
                    "{\"type\":\"status\",\"action\":\"set\",\"payload\":{\"status\":true}}\f"},
        RefusedCase{"TrailingNul", std::string(R"(["status","set",[true]])") + '\0'},
        RefusedCase{"Comment", R"({"type":"status",/*x*/"action":"set","payload":[true]})"},
        RefusedCase{"CommaInObject", R"({"type":"status","action":"set","payload":[true],})"},
        RefusedCase{"InvalidUtf8", "[\"error\",\"raise\",[\"\xC3\x28\",\"m\",null]]"},
        RefusedCase{"Overlong", "[\"error\",\"raise\",[\"\xC0\xAF\",\"m\",null]]"},
        RefusedCase{"Surrogate", "[\"error\",\"raise\",[\"\xED\xA0\x80\",\"m\",null]]"},
        RefusedCase{"LoneEscapedSurrogate", R"(["error","raise",["\ud800","m",null]])"},
        RefusedCase{"RawControl", "[\"error\",\"raise\",[\"a\nb\",\"m\",null]]"},
        RefusedCase{"InvalidUtf8InUnknownKey",
                    "{\"\xFF\":1,\"type\":\"status\",\"action\":\"set\",\"payload\":[true]}"},
        // The tag.
        RefusedCase{"NoType", R"({"action":"set","payload":{"status":true}})"},
        RefusedCase{
            "TypeTwice",
            R"({"type":"status","type":"status","action":"set","payload":{"status":true}})"},
        RefusedCase{"TypeCapitalised", R"({"type":"Ip","action":"set","payload":{}})"},
        RefusedCase{"TypeUpperCase", R"({"type":"IP","action":"set","payload":{}})"},
        RefusedCase{"TypeNumber", R"({"type":2,"action":"set","payload":{}})"},
        RefusedCase{"TypeUnknown", R"({"type":"hello","action":"set","payload":{}})"},
        RefusedCase{"EmptyArray", "[]"}, RefusedCase{"ArrayTagNumber", R"([2,"set",{}])"},
        // Fields of the array form.
        RefusedCase{"ArrayTooFew", R"(["ip","set"])"},
        RefusedCase{"ArrayTooMany", R"(["ip","set",{"ip":"127.0.0.1"},1])"},
        RefusedCase{"ArrayIpPayloadEmpty", R"(["ip","set",[]])"},
        RefusedCase{"ProxyStatusArrayWithoutIp", R"(["proxy_status",1,true])"},
        RefusedCase{"ErrorArrayTooFew", R"(["error","raise",["c","m"]])"},
        // Missing or repeated members.
        RefusedCase{"NoPayload", R"({"type":"ip","action":"set"})"},
        RefusedCase{"NullPayload", R"({"type":"ip","action":"set","payload":null})"},
        RefusedCase{"NoAction", R"({"type":"ip","payload":{}})"},
        RefusedCase{"ActionTwice", R"({"type":"ip","action":"set","action":"set","payload":{}})"},
        RefusedCase{"PayloadTwice", R"({"type":"ip","action":"set","payload":{},"payload":{}})"},
        RefusedCase{"IpTwice", R"({"type":"ip","action":"set","payload":{"ip":null,"ip":null}})"},
        RefusedCase{"StatusMissing", R"({"type":"status","action":"set","payload":{}})"},
        RefusedCase{"ErrorWithoutPayload",
                    R"({"type":"error","action":"raise","payload":{"error_code":"c",)"
                    R"("error_message":"m"}})"},
        RefusedCase{"ErrorPayloadNotEmpty",
                    R"({"type":"error","action":"raise","payload":{"error_code":"c",)"
                    R"("error_message":"m","payload":{"a":1}}})"},
        RefusedCase{"ErrorPayloadArray",
                    R"({"type":"error","action":"raise","payload":{"error_code":"c",)"
                    R"("error_message":"m","payload":[]}})"},
        RefusedCase{"ErrorCodeNumber",
                    R"({"type":"error","action":"raise","payload":{"error_code":1,)"
                    R"("error_message":"m","payload":null}})"},
        RefusedCase{"VersionMissing", R"({"type":"proxy_status","status":true,"ip":null})"},
        RefusedCase{"StatusTwiceProxy",
                    R"({"type":"proxy_status","version":1,"status":true,"status":true})"},
        // Actions.
        RefusedCase{"ActionUnknown", R"({"type":"ip","action":"get","payload":{}})"},
        RefusedCase{"ActionCapitalised", R"({"type":"ip","action":"Set","payload":{}})"},
        RefusedCase{"ActionTwoMembers",
                    R"({"type":"ip","action":{"set":null,"raise":null},"payload":{}})"},
        RefusedCase{"ActionEmptyObject", R"({"type":"ip","action":{},"payload":{}})"},
        RefusedCase{"ActionObjectValue", R"({"type":"ip","action":{"set":1},"payload":{}})"},
        RefusedCase{"ActionObjectNonEmpty",
                    R"({"type":"ip","action":{"set":{"a":null}},"payload":{}})"},
        RefusedCase{"ActionArray", R"({"type":"ip","action":["set"],"payload":{}})"},
        RefusedCase{"ActionNull", R"({"type":"ip","action":null,"payload":{}})"},
        // Values.
        RefusedCase{"StatusString",
                    R"({"type":"status","action":"set","payload":{"status":"true"}})"},
        RefusedCase{"Version256", R"({"type":"proxy_status","version":256,"status":true})"},
        RefusedCase{"VersionNegative", R"({"type":"proxy_status","version":-1,"status":true})"},
        RefusedCase{"VersionFraction", R"({"type":"proxy_status","version":1.0,"status":true})"},
        RefusedCase{"VersionExponent", R"({"type":"proxy_status","version":1e0,"status":true})"},
        RefusedCase{"VersionString", R"({"type":"proxy_status","version":"1","status":true})"},
        RefusedCase{"VersionHuge",
                    R"({"type":"proxy_status","version":18446744073709551616,"status":true})"},
        RefusedCase{"IpNumber", R"({"type":"ip","action":"set","payload":{"ip":2130706433}})"},
        RefusedCase{"IpLeadingZero", R"(["ip","set",{"ip":"127.0.0.01"}])"},
        RefusedCase{"Ip256", R"(["ip","set",{"ip":"127.0.0.256"}])"},
        RefusedCase{"IpThreeNumbers", R"(["ip","set",{"ip":"127.0.0"}])"},
        RefusedCase{"IpBlank", R"(["ip","set",{"ip":" 127.0.0.1"}])"},
        RefusedCase{"IpBrackets", R"(["ip","set",{"ip":"[::1]"}])"},
        RefusedCase{"IpZone", R"(["ip","set",{"ip":"fe80::1%1"}])"},
        RefusedCase{"IpHostName", R"(["ip","set",{"ip":"localhost"}])"},
        RefusedCase{"ProxyStatusBadIp", R"(["proxy_status",1,true,"1.2.3"])"}),
    [](const auto& info) { return info.param.name; });

// An event whose "payload" member holds an unknown member nested `depth` levels deep in
// total, the outermost object counting as the first.
std::string status_nested_to(std::size_t depth) {
  // Levels 1 and 2 are the event and its payload; the rest is arrays inside "x".
  std::string open(depth - 2, '['), close(depth - 2, ']');
  // For depth 127 this opens and closes 125 brackets: the event object is level 1, its payload is
  // level 2, and the arrays are levels 3 to 127.
  return R"({"type":"status","action":"set","payload":{"status":true,"x":)" + open + close + "}}";
}

// 127 levels is the last accepted depth; one more array makes 128 and must be refused, pinning the
// limit exactly.
TEST(ReaderNesting, AcceptsTheLimitAndRefusesOneLevelMore) {
  EXPECT_EQ(deserialize_event(status_nested_to(127)), Event::status(true));
  EXPECT_FALSE(deserialize_event(status_nested_to(128)).has_value());
}

// Far past the limit, the input must be refused whether the brackets close or not and whether the
// levels are arrays or objects; the test can pass only if each call returns instead of running out
// of stack.
TEST(ReaderNesting, DeepInputFailsWithoutExhaustingTheStack) {
  EXPECT_FALSE(deserialize_event(std::string(100'000, '[') + std::string(100'000, ']')));
  EXPECT_FALSE(deserialize_event(std::string(100'000, '[')));
  std::string objects;
  // Each step opens an object and starts the value of member "a", giving 100,000 unclosed object
  // levels.
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  // Unclosed objects nest the same way as unclosed arrays and must fail alike.
  EXPECT_FALSE(deserialize_event(objects));
}

}  // namespace
}  // namespace velkor::events
