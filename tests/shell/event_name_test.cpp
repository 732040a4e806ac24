// The names under which events may be sent and listened to.
#include <gtest/gtest.h>

#include <string_view>

#include "shell/app.hpp"

namespace velkor::shell {
namespace {

using namespace std::string_view_literals;

// Each name here is built only from ASCII letters, digits and the marks -, /, : and _, including a
// single letter and names made of marks alone, and each must pass.
TEST(EventName, LettersDigitsAndFourMarksOnly) {
  for (std::string_view name :
       {"proxy/status"sv, "proxy/ip"sv, "proxy/errors"sv, "server/status"sv,
        "app/close-requested"sv, "x"sv, "AZaz09-/:_"sv, "/"sv, "::"sv, "ns:a/b"sv})
    EXPECT_TRUE(is_valid_event_name(name)) << name;
}

// Each must fail: the empty name, spaces, tabs, a newline, other punctuation, an embedded NUL
// (kept because the sv literal carries its length), bytes above 0x7f, and 0x7f itself.
TEST(EventName, AnyOtherByteIsRefused) {
  for (std::string_view name :
       {""sv, "proxy status"sv, " proxy/status"sv, "proxy/status\n"sv, "proxy.status"sv,
        "proxy\\status"sv, "a*"sv, "a?"sv, "a#b"sv, "a\"b"sv, "a'b"sv, "a<b"sv, "a;b"sv, "a\tb"sv,
        "proxy\0status"sv, "caf\xc3\xa9"sv, "\xff"sv, "a\x7f"sv})
    EXPECT_FALSE(is_valid_event_name(name)) << ::testing::PrintToString(std::string(name));
}

}  // namespace
}  // namespace velkor::shell
