/*
 * Parses IPv4 dotted text and IPv6 colon text into IpAddress bytes, and prints addresses back as
 * text. parse_ip picks the family by whether a colon appears. IPv6 text is split at one "::" into
 * a head list and a tail list of groups, and only the tail may end in dotted IPv4; the gap between
 * them is zero-filled. Printing lowercases groups, drops leading zeros, shortens the first longest
 * zero run to "::" and writes IPv4-mapped addresses with a dotted tail.
 */
#include "net/ip_address.hpp"

#include <algorithm>
#include <cstddef>

namespace velkor::net {
namespace {

using Groups = std::array<std::uint16_t, 8>;

bool is_decimal_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One decimal number of an IPv4 address: 1-3 digits, no leading zero, at most 255.
std::optional<std::uint8_t> parse_v4_number(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  // Rejects leading zeros such as "01" or "00", while a lone "0" passes.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_decimal_digit(c)) return std::nullopt;
    // With at most three digits, value stays at or below 999 before the range check.
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<IpAddress::V4Bytes> parse_v4_bytes(std::string_view text) {
  IpAddress::V4Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto dot = text.find('.');
    // For "1.2.3" the third pass finds no dot while not last and fails; "1.2.3.4.5" fails on the
    // fourth pass, which still finds a dot.
    bool last = i + 1 == bytes.size();
    // Exactly three dots: the last number runs to the end, the others end at a dot.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_v4_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    bytes[i] = *number;
    if (!last) text.remove_prefix(dot + 1);
  }
  return bytes;
}

// One group of an IPv6 address: 1-4 hexadecimal digits in either case.
std::optional<std::uint16_t> parse_v6_group(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  // At most four hex digits, so value never exceeds 0xffff and the cast loses nothing.
  return static_cast<std::uint16_t>(value);
}

// The groups on one side of "::" (or of the whole text when there is none). A dotted IPv4
// address may end the text and stands for two groups.
struct GroupList {
  // One slot beyond eight, so nine groups still parse and are then rejected by the caller's count
  // check.
  std::array<std::uint16_t, 9> values{};
  std::size_t count = 0;
};

std::optional<GroupList> parse_group_list(std::string_view text, bool ends_text) {
  GroupList list;
  // An empty side of "::", as in "::1", gives zero groups.
  if (text.empty()) return list;
  for (;;) {
    auto colon = text.find(':');
    auto segment = text.substr(0, colon);
    bool last = colon == std::string_view::npos;
    if (segment.find('.') != std::string_view::npos) {
      // Dotted text must be the last segment of the list that ends the address, and needs two free
      // slots.
      if (!last || !ends_text || list.count + 2 > list.values.size()) return std::nullopt;
      auto v4 = parse_v4_bytes(segment);
      if (!v4) return std::nullopt;
      list.values[list.count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      list.values[list.count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      return list;
    }
    auto group = parse_v6_group(segment);
    if (!group || list.count == list.values.size()) return std::nullopt;
    list.values[list.count++] = *group;
    if (last) return list;
    text.remove_prefix(colon + 1);
  }
}

std::optional<IpAddress::V6Bytes> parse_v6_bytes(std::string_view text) {
  Groups groups{};
  auto gap = text.find("::");
  if (gap == std::string_view::npos) {
    // Without "::", exactly eight groups are needed.
    auto list = parse_group_list(text, true);
    if (!list || list->count != groups.size()) return std::nullopt;
    std::copy_n(list->values.begin(), groups.size(), groups.begin());
  } else {
    auto head = parse_group_list(text.substr(0, gap), false);
    auto tail_text = text.substr(gap + 2);
    // A second "::" fails here: for "1::2::3" the tail text is "2::3".
    if (tail_text.find("::") != std::string_view::npos) return std::nullopt;
    auto tail = parse_group_list(tail_text, true);
    // "::" stands for one group of zeros at least.
    if (!head || !tail || head->count + tail->count >= groups.size()) return std::nullopt;
    std::copy_n(head->values.begin(), head->count, groups.begin());
    // Tail groups go to the end, leaving zeros between: "1::2" gives 1,0,0,0,0,0,0,2.
    std::copy_n(tail->values.begin(), tail->count, groups.end() - tail->count);
  }
  IpAddress::V6Bytes bytes{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Each group is stored high byte first.
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return bytes;
}

std::string v4_text(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::to_string(a) + '.' + std::to_string(b) + '.' + std::to_string(c) + '.' +
         std::to_string(d);
}

bool is_v4_mapped(const IpAddress::V6Bytes& bytes) {
  // The mapped form is ten zero bytes, then 0xff 0xff, then the four IPv4 bytes.
  for (std::size_t i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

// The first longest run of two or more zero groups, as [begin, end); empty when none.
std::pair<std::size_t, std::size_t> longest_zero_run(const Groups& groups) {
  std::size_t best_begin = 0, best_length = 0;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t begin = i;
    while (i < groups.size() && groups[i] == 0) ++i;
    // Strict greater-than keeps the first of equal-length runs.
    if (i - begin > best_length) {
      best_begin = begin;
      best_length = i - begin;
    }
  }
  // A lone zero group is printed as "0" rather than "::".
  if (best_length < 2) return {0, 0};
  return {best_begin, best_begin + best_length};
}

void append_hex_group(std::string& out, std::uint16_t group) {
  static constexpr char digits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (group >> shift) & 0xf;
    // Skips leading zero digits but always prints the last one: 0 gives "0", 0x0db8 gives "db8".
    if (digit != 0 || started || shift == 0) {
      out += digits[digit];
      started = true;
    }
  }
}

std::string v6_text(const IpAddress::V6Bytes& bytes) {
  if (is_v4_mapped(bytes)) return "::ffff:" + v4_text(bytes[12], bytes[13], bytes[14], bytes[15]);
  Groups groups{};
  for (std::size_t i = 0; i < groups.size(); ++i)
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  auto [run_begin, run_end] = longest_zero_run(groups);
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Jumps to the run's last group; the loop's increment then lands just after the run.
    if (run_begin != run_end && i == run_begin) {
      out += "::";
      i = run_end - 1;
      continue;
    }
    // A colon goes between groups but not right after "::", so "::1" and "1::" come out as such.
    if (!out.empty() && out.back() != ':') out += ':';
    append_hex_group(out, groups[i]);
  }
  return out;
}

}  // namespace

std::string to_string(const IpAddress& address) {
  if (address.is_v4()) {
    const auto& b = address.v4_bytes();
    return v4_text(b[0], b[1], b[2], b[3]);
  }
  return v6_text(address.v6_bytes());
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  // No colon means IPv4; any text with a colon is tried as IPv6.
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parse_v4_bytes(text);
    if (!v4) return std::nullopt;
    return IpAddress::v4(*v4);
  }
  auto v6 = parse_v6_bytes(text);
  if (!v6) return std::nullopt;
  return IpAddress::v6(*v6);
}

}  // namespace velkor::net
