#include "env_ports.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace velkor {
namespace {

constexpr const char* kVariable = "VELKOR_TEST_PORT";

struct PortCase {
  std::string value;
  std::uint16_t expected;
  bool warns;
};

class ReadPortFromEnv : public ::testing::TestWithParam<PortCase> {
 protected:
  void TearDown() override { unsetenv(kVariable); }
};

TEST_P(ReadPortFromEnv, GivesThePortOrTheDefaultWithOneLine) {
  const auto& c = GetParam();
  setenv(kVariable, c.value.c_str(), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_port_from_env(kVariable, 14115), c.expected);
  std::string written = ::testing::internal::GetCapturedStderr();
  if (c.warns)
    EXPECT_EQ(written,
              std::string(kVariable) + "=" + c.value + " is not a valid u16; using 14115\n");
  else
    EXPECT_EQ(written, "");
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReadPortFromEnv,
    ::testing::Values(
        PortCase{"15000", 15000, false}, PortCase{"  15000  ", 15000, false},
        PortCase{"15000\n", 15000, false}, PortCase{"\t\r\v\f15000", 15000, false},
        PortCase{"\u00a015000\u3000", 15000, false},   // no-break and ideographic space
        PortCase{"\u2028 15000\u0085", 15000, false},  // line separator, next line
        PortCase{"+15000", 15000, false}, PortCase{"015000", 15000, false}, PortCase{"0", 0, false},
        PortCase{"65535", 65535, false},
        PortCase{"0000000000000000080", 80, false},  // leading zeros do not overflow
        PortCase{"65536", 14115, true}, PortCase{"99999999999999999999", 14115, true},
        PortCase{"-1", 14115, true}, PortCase{"-0", 14115, true}, PortCase{"++80", 14115, true},
        PortCase{"+", 14115, true}, PortCase{"-", 14115, true}, PortCase{"+-80", 14115, true},
        PortCase{"80 81", 14115, true}, PortCase{"80.0", 14115, true},
        PortCase{"0x50", 14115, true}, PortCase{"abc", 14115, true}, PortCase{"", 14115, true},
        PortCase{"   ", 14115, true}, PortCase{"８０", 14115, true},  // full-width digits
        PortCase{"80\u200b", 14115, true}));                          // zero width is no space

TEST(ReadPortFromEnvUnset, GivesTheDefaultSilently) {
  unsetenv(kVariable);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_port_from_env(kVariable, 8080), 8080);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ReadPortFromEnvNotUnicode, GivesTheDefaultSilently) {
  for (const char* value : {"\xff", "80\xc3", "\xed\xa0\x80", "\xc0\xb0"}) {
    setenv(kVariable, value, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_port_from_env(kVariable, 14115), 14115) << value;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << value;
  }
  unsetenv(kVariable);
}

}  // namespace
}  // namespace velkor
