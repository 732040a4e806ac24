/*
 * Checks the IP address text parser and writer. Each accepted text must parse, be written in one
 * canonical form, and read back to the same address. Each rejected text must give no value.
 * Canonical IPv6 is lower-case hexadecimal with leading zeros dropped and the longest run of at
 * least two zero groups written as "::". IPv4-mapped addresses keep a dotted tail. Two further
 * tests cover the family and byte accessors and the length of the longest text.
 */
#include "net/ip_address.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace velkor::net {
namespace {

// One accepted input and the exact text to_string must give for it. For inputs already in
// canonical form, the two strings are equal.
struct TextCase {
  std::string input;
  std::string canonical;
};

// The case as the test list shows it.
void PrintTo(const TextCase& c, std::ostream* out) {
  *out << c.input << " -> " << c.canonical;
}

class AcceptedIpText : public testing::TestWithParam<TextCase> {};

// A parsed address whose canonical text parses to a different address fails the last check. This
// keeps writer and parser agreeing on every case in the list.
TEST_P(AcceptedIpText, ParsesAndIsWrittenCanonically) {
  auto address = parse_ip(GetParam().input);
  ASSERT_TRUE(address.has_value()) << GetParam().input;
  EXPECT_EQ(to_string(*address), GetParam().canonical);
  // The canonical text reads back as the same address.
  EXPECT_EQ(parse_ip(GetParam().canonical), address);
}

// Upper-case digits, leading zeros, spelled-out zero groups and a "::" that covers only one group
// are all normalised on output. In "2001:0:0:1:0:0:0:1", the three-group run wins over the
// two-group one.
INSTANTIATE_TEST_SUITE_P(
    IpText, AcceptedIpText,
    testing::Values(
        TextCase{"127.0.0.1", "127.0.0.1"}, TextCase{"0.0.0.0", "0.0.0.0"},
        TextCase{"255.255.255.255", "255.255.255.255"}, TextCase{"10.0.100.9", "10.0.100.9"},
        TextCase{"::1", "::1"}, TextCase{"::", "::"}, TextCase{"FE80::1", "fe80::1"},
        TextCase{"fe80:0:0:0:0:0:0:1", "fe80::1"},
        TextCase{"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        // A single zero group is written 0, never "::".
        TextCase{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        TextCase{"2001:db8::1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        // The longest run wins; of two equal runs, the first.
        TextCase{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        TextCase{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}, TextCase{"1:0:0:0:0:0:0:0", "1::"},
        TextCase{"0:0:0:0:0:0:0:2", "::2"}, TextCase{"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        TextCase{"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        TextCase{"abcd:ef01:2345:6789:ABCD:EF01:2345:6789",
                 "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
        // IPv4-mapped addresses keep their dotted tail, in either input form.
        TextCase{"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        TextCase{"::FFFF:7f00:1", "::ffff:127.0.0.1"},
        TextCase{"0:0:0:0:0:ffff:1.2.3.4", "::ffff:1.2.3.4"},
        // Other dotted tails are read but written in hexadecimal.
        TextCase{"::1.2.3.4", "::102:304"}, TextCase{"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
        TextCase{"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        TextCase{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                 "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));

class RejectedIpText : public testing::TestWithParam<std::string> {};

TEST_P(RejectedIpText, DoesNotParse) {
  EXPECT_FALSE(parse_ip(GetParam()).has_value());
}

// Refused inputs include empty text, leading zeros, octets above 255, short or long dotted forms,
// surrounding whitespace, brackets, zone ids, prefixes, hex or signed octets, and groups that are
// too many, too few or too long. The last one is "::1" followed by a NUL, built with an explicit
// length of 4 so the NUL stays inside the string.
INSTANTIATE_TEST_SUITE_P(IpText, RejectedIpText,
                         testing::Values(
                             // IPv4
                             "", "127.0.0.01", "127.0.0.256", "127.0.0", "127.0.0.1.1",
                             " 127.0.0.1", "127.0.0.1 ", "127.0.0.1\n", "1.2.3.", ".1.2.3",
                             "1..2.3", "1234.0.0.1", "0x7f.0.0.1", "+1.2.3.4", "127.1", "00.0.0.0",
                             "127.0.0.1/8",
                             // IPv6
                             "[::1]", "fe80::1%1", "fe80::1%eth0", ":", ":::", "::1::", "1::2::3",
                             ":1::2", "1::2:", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",
                             "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8", "12345::1", "g::1", "::1 ",
                             "1:2:3:4:5:6:7:1.2.3.4", "1.2.3.4::", "::1.2.3", "::ffff:127.0.0.01",
                             "::1.2.3.4:1", "1:2:3:4:5:6:7:8:1.2.3.4", "::ffff:1.2.3.4.5", "1:::2",
                             "fe80:: 1", std::string("::1\0", 4)));

TEST(IpAddress, FamiliesAndBytes) {
  auto v4 = parse_ip("192.168.1.20");
  ASSERT_TRUE(v4 && v4->is_v4());
  // The four bytes come out in the order they are written in the text.
  EXPECT_EQ(v4->v4_bytes(), (IpAddress::V4Bytes{192, 168, 1, 20}));

  auto v6 = parse_ip("::ffff:192.168.1.20");
  ASSERT_TRUE(v6 && v6->is_v6());
  // The mapped form is ten zero bytes, two 0xff bytes, then the IPv4 bytes.
  EXPECT_EQ(v6->v6_bytes(),
            (IpAddress::V6Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20}));
  // A mapped address is an IPv6 address, not equal to its IPv4 counterpart.
  EXPECT_NE(*v4, *v6);
}

// Eight groups of "abab" with no zero to compress give 8 × 4 digits plus 7 colons, which is 39
// characters.
TEST(IpAddress, LongestTextIs39Characters) {
  IpAddress::V6Bytes bytes;
  bytes.fill(0xab);
  EXPECT_EQ(to_string(IpAddress::v6(bytes)).size(), 39u);
}

}  // namespace
}  // namespace velkor::net
