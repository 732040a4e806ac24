/*
 * Tests read_port_from_env through the real process environment. Each case sets one variable,
 * captures standard error, and checks both the port read and the exact warning line, with 14115 as
 * the default. Blanks (including the listed Unicode spaces), one plus sign and leading zeros are
 * expected to be accepted. Further signs, fractions, other bases, out-of-range numbers, empty text
 * and blank text must fall back with one warning. An unset variable, or a value that is not valid
 * UTF-8, must fall back without writing anything.
 */
#include "env/env_ports.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

namespace velkor {
namespace {

// Every case writes this one variable; TearDown and the standalone tests unset it so that no value
// carries into the next test.
constexpr const char* VARIABLE = "VELKOR_TEST_PORT";

struct PortCase {
  const char* name;  // the case's name in the test list: letters, digits and '_' only
  std::string value;
  std::uint16_t expected;
  // When true, exactly one warning line naming the variable, the raw value and the default must be
  // written; when false, nothing may be written.
  bool warns;
};

// Shown when a case fails: the value as C++ would write it, whatever bytes it holds.
void PrintTo(const PortCase& c, std::ostream* out) {
  *out << c.name << " \"";
  for (unsigned char byte : c.value) {
    // Printable ASCII other than '"' and '\\' is written as is; any other byte becomes \x followed
    // by two lowercase hex digits, so byte 10 prints as \x0a.
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\')
      *out << byte;
    else
      *out << "\\x"
           << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 0xf];
  }
  *out << "\"";
}

class ReadPortFromEnv : public ::testing::TestWithParam<PortCase> {
 protected:
  void TearDown() override { unsetenv(VARIABLE); }
};

TEST_P(ReadPortFromEnv, GivesThePortOrTheDefaultWithOneLine) {
  const auto& c = GetParam();
  setenv(VARIABLE, c.value.c_str(), 1);
  ::testing::internal::CaptureStderr();
  // The default passed here, 14115, is the number that the expected warning text below repeats.
  EXPECT_EQ(read_port_from_env(VARIABLE, 14115), c.expected);
  std::string written = ::testing::internal::GetCapturedStderr();
  if (c.warns)
    EXPECT_EQ(written,
              std::string(VARIABLE) + "=" + c.value + " is not a valid u16; using 14115\n");
  else
    EXPECT_EQ(written, "");
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReadPortFromEnv,
    ::testing::Values(
        PortCase{"Plain", "15000", 15000, false},
        PortCase{"BlanksAround", "  15000  ", 15000, false},
        PortCase{"TrailingNewline", "15000\n", 15000, false},
        PortCase{"AsciiControlSpaces", "\t\r\v\f15000", 15000, false},
        PortCase{"NoBreakAndIdeographicSpace", "\u00a015000\u3000", 15000, false},
        PortCase{"LineSeparatorAndNextLine", "\u2028 15000\u0085", 15000, false},
        PortCase{"PlusSign", "+15000", 15000, false},
        PortCase{"LeadingZero", "015000", 15000, false}, PortCase{"Zero", "0", 0, false},
        PortCase{"Largest", "65535", 65535, false},
        PortCase{"ManyLeadingZerosDoNotOverflow", "0000000000000000080", 80, false},
        PortCase{"OneOverTheLargest", "65536", 14115, true},
        PortCase{"BeyondSixtyFourBits", "99999999999999999999", 14115, true},
        PortCase{"Negative", "-1", 14115, true}, PortCase{"NegativeZero", "-0", 14115, true},
        PortCase{"TwoPlusSigns", "++80", 14115, true}, PortCase{"PlusSignAlone", "+", 14115, true},
        PortCase{"MinusSignAlone", "-", 14115, true},
        PortCase{"PlusThenMinus", "+-80", 14115, true},
        PortCase{"TwoNumbers", "80 81", 14115, true}, PortCase{"Fraction", "80.0", 14115, true},
        PortCase{"Hexadecimal", "0x50", 14115, true}, PortCase{"Letters", "abc", 14115, true},
        PortCase{"Empty", "", 14115, true}, PortCase{"BlanksOnly", "   ", 14115, true},
        PortCase{"FullWidthDigits", "\uff18\uff10", 14115, true},
        PortCase{"ZeroWidthSpaceIsNoSpace", "80\u200b", 14115, true}),
    [](const ::testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

TEST(ReadPortFromEnvUnset, GivesTheDefaultSilently) {
  unsetenv(VARIABLE);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_port_from_env(VARIABLE, 8080), 8080);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ReadPortFromEnvNotUnicode, GivesTheDefaultSilently) {
  // Each value is set, read and checked in turn, and the variable is unset afterwards so later
  // tests start without it.
  for (const char* value : {"\xff", "80\xc3", "\xed\xa0\x80", "\xc0\xb0"}) {
    setenv(VARIABLE, value, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_port_from_env(VARIABLE, 14115), 14115) << value;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << value;
  }
  unsetenv(VARIABLE);
}

}  // namespace
}  // namespace velkor
