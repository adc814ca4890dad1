// An IPv6 address as a 128-bit number with an optional zone, and its RFC 4291 text forms.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "BoxhavenExtras/Prefix.h"

namespace boxhaven {

/// Plain value; equality and hashing over value and zone.
class IPv6Address {
 public:
  /// :: without a zone.
  IPv6Address() noexcept = default;
  explicit IPv6Address(UInt128 value, std::optional<std::string> zone = std::nullopt) noexcept
      : value_(value), zone_(std::move(zone)) {}
  /// Parses the text forms of RFC 4291: up to eight groups of one to four hexadecimal digits
  /// separated by ":", at most one "::" standing for one or more zero groups, an optional
  /// dotted-quad IPv4 tail in place of the last two groups, and an optional "%zone". Throws
  /// AddressError: unableToParse (empty text or address part, blanks or control characters),
  /// invalidZoneIdentifier (empty zone or one with "%", blanks or control characters),
  /// multipleEllipsis (more than one "::"), invalidHexGroup (a group that is not one to four
  /// hexadecimal digits), invalidIPv4SuffixInIPv6Address (a dotted group that is not a valid
  /// dotted quad or is not last), malformedAddress (a stray ":", too many groups, or "::" with
  /// no group left for it), incompleteAddress (fewer than eight groups and no "::").
  explicit IPv6Address(std::string_view text);
  /// From exactly 16 bytes, most significant first, and an optional zone. Throws
  /// AddressError::unableToParse for another byte count and invalidZoneIdentifier for a zone that
  /// parsing would refuse.
  IPv6Address(std::span<const std::uint8_t> bytes, std::optional<std::string> zone);

  /// ::
  static IPv6Address unspecified() noexcept { return IPv6Address(); }
  /// ::1
  static IPv6Address loopback() noexcept { return IPv6Address(UInt128{1}); }

  UInt128 value() const noexcept { return value_; }
  const std::optional<std::string>& zone() const noexcept { return zone_; }
  /// The 16 bytes, most significant first.
  std::array<std::uint8_t, 16> bytes() const noexcept;
  /// Eight lowercase hexadecimal groups without leading zeros joined by ":", the longest run of
  /// two or more zero groups (the first of equally long runs) written "::", then "%zone".
  std::string description() const;

  bool isLoopback() const noexcept { return value_ == 1; }
  /// ff00::/8
  bool isMulticast() const noexcept { return (value_ >> 120) == 0xFF; }
  bool isUnspecified() const noexcept { return value_ == 0; }
  /// fe80::/10
  bool isLinkLocal() const noexcept { return (value_ >> 118) == 0x3FA; }
  /// fc00::/7
  bool isUniqueLocal() const noexcept { return (value_ >> 121) == 0x7E; }
  /// 2001:db8::/32
  bool isDocumentation() const noexcept { return (value_ >> 96) == 0x20010DB8; }
  /// None of unspecified, loopback, multicast, link-local and unique-local.
  bool isGlobalUnicast() const noexcept {
    return !isUnspecified() && !isLoopback() && !isMulticast() && !isLinkLocal() &&
           !isUniqueLocal();
  }

  friend bool operator==(const IPv6Address&, const IPv6Address&) = default;

 private:
  UInt128 value_ = 0;
  std::optional<std::string> zone_;
};

std::ostream& operator<<(std::ostream& out, const IPv6Address& address);

}  // namespace boxhaven

template <>
struct std::hash<boxhaven::IPv6Address> {
  std::size_t operator()(const boxhaven::IPv6Address& a) const noexcept {
    auto high = static_cast<std::uint64_t>(a.value() >> 64);
    auto low = static_cast<std::uint64_t>(a.value());
    std::size_t h = std::hash<std::uint64_t>{}(high)*31 + std::hash<std::uint64_t>{}(low);
    if (a.zone()) h ^= std::hash<std::string>{}(*a.zone()) + 0x9e3779b97f4a7c15ULL;
    return h;
  }
};
