#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velkor::net {

// An IPv4 or IPv6 address as its bytes in network order. Our own type, so that the event
// code needs no socket headers; the network code converts it to its own address types.
class IpAddress {
 public:
  using V4Bytes = std::array<std::uint8_t, 4>;
  using V6Bytes = std::array<std::uint8_t, 16>;

  static IpAddress v4(const V4Bytes& bytes) { return IpAddress(bytes); }
  static IpAddress v6(const V6Bytes& bytes) { return IpAddress(bytes); }

  bool is_v4() const { return std::holds_alternative<V4Bytes>(bytes_); }
  bool is_v6() const { return std::holds_alternative<V6Bytes>(bytes_); }

  // Each accessor requires the matching family (std::bad_variant_access otherwise).
  const V4Bytes& v4_bytes() const { return std::get<V4Bytes>(bytes_); }
  const V6Bytes& v6_bytes() const { return std::get<V6Bytes>(bytes_); }

  bool operator==(const IpAddress&) const = default;

 private:
  explicit IpAddress(const V4Bytes& bytes) : bytes_(bytes) {}
  explicit IpAddress(const V6Bytes& bytes) : bytes_(bytes) {}

  std::variant<V4Bytes, V6Bytes> bytes_;
};

// IPv4 in dotted decimal; IPv6 in the canonical form of RFC 5952 (lower case, no leading
// zeros, the first longest run of two or more zero groups as "::", and "::ffff:a.b.c.d"
// for IPv4-mapped addresses only). At most 39 characters.
std::string to_string(const IpAddress& address);

// Reads dotted decimal IPv4 (four numbers 0-255 of one to three digits, no leading zero)
// or any IPv6 text form of RFC 4291 section 2.2 (either case, at most one "::", an optional
// dotted IPv4 tail). Nothing else is accepted: no zone index, no brackets, no white space.
std::optional<IpAddress> parse_ip(std::string_view text);

}  // namespace velkor::net
