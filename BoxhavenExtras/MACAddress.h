// A 48-bit MAC address and its text form.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "BoxhavenExtras/CIDRv6.h"
#include "BoxhavenExtras/IPv6Address.h"

namespace boxhaven {

/// Plain value; equality, hashing and ordering by `value()` (first octet in bits 47-40).
class MACAddress {
 public:
  constexpr MACAddress() noexcept = default;
  /// Keeps the low 48 bits of `value`.
  constexpr explicit MACAddress(std::uint64_t value) noexcept : value_(value & kMask) {}
  /// From exactly 6 bytes, first octet first. Throws AddressError::unableToParse otherwise.
  explicit MACAddress(std::span<const std::uint8_t> bytes);
  /// Parses text as parse() does.
  explicit MACAddress(std::string_view text);

  /// Exactly 17 characters: six pairs of hexadecimal digits (either case) separated by ":" or
  /// "-", the same separator throughout. Throws AddressError::unableToParse otherwise.
  static std::uint64_t parse(std::string_view text);

  constexpr std::uint64_t value() const noexcept { return value_; }
  std::array<std::uint8_t, 6> bytes() const noexcept;
  /// Six two-digit lowercase hexadecimal octets joined by ":".
  std::string description() const;

  /// Bit 1 of the first octet.
  constexpr bool isLocallyAdministered() const noexcept { return (value_ >> 40) & 0x02; }
  /// Bit 0 of the first octet.
  constexpr bool isMulticast() const noexcept { return (value_ >> 40) & 0x01; }

  /// The network address's first 64 bits followed by this address's modified EUI-64 interface
  /// identifier (first octet XOR 0x02, second, third, 0xff, 0xfe, fourth, fifth, sixth); the
  /// zone of the network address is kept. Throws CIDRError::invalidCIDR with the network's text
  /// when its prefix is longer than 64 bits, as the identifier would overwrite network bits.
  IPv6Address ipv6Address(const CIDRv6& network) const;

  friend constexpr auto operator<=>(const MACAddress&, const MACAddress&) = default;

 private:
  static constexpr std::uint64_t kMask = 0xFFFF'FFFF'FFFFull;
  std::uint64_t value_ = 0;
};

std::ostream& operator<<(std::ostream& out, const MACAddress& address);

}  // namespace boxhaven

template <>
struct std::hash<boxhaven::MACAddress> {
  std::size_t operator()(const boxhaven::MACAddress& a) const noexcept {
    return std::hash<std::uint64_t>{}(a.value());
  }
};
