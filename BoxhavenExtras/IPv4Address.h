// An IPv4 address as a 32-bit number, with its dotted-quad text form.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "BoxhavenExtras/IndexedAddressAllocator.h"

namespace boxhaven {

/// Plain value; equality, hashing and ordering by `value()` (first octet most significant).
class IPv4Address {
 public:
  /// 0.0.0.0.
  constexpr IPv4Address() noexcept = default;
  constexpr explicit IPv4Address(std::uint32_t value) noexcept : value_(value) {}
  /// Parses dotted-quad text (see parse()). Throws AddressError::unableToParse.
  explicit IPv4Address(std::string_view text);
  /// From exactly 4 bytes, most significant first. Throws AddressError::unableToParse for any
  /// other count.
  explicit IPv4Address(std::span<const std::uint8_t> bytes);

  /// Strict dotted-quad parsing: 7 to 15 characters, four decimal octets separated by ".", each
  /// of one to three digits without leading zero (except "0" itself) and at most 255; no blanks.
  /// Throws AddressError::unableToParse for anything else.
  static std::uint32_t parse(std::string_view text);

  /// An indexed allocator over `lower` … `lower` + `size` − 1, handing out the lowest free
  /// address first. Throws AllocatorError::rangeExceeded when `size` is 0 or the last address
  /// would pass 255.255.255.255.
  static std::unique_ptr<IndexedAddressAllocator<IPv4Address>> allocator(IPv4Address lower,
                                                                         std::uint64_t size);

  constexpr std::uint32_t value() const noexcept { return value_; }
  /// The four octets, most significant first.
  std::array<std::uint8_t, 4> bytes() const noexcept;
  /// The four octets in decimal joined by ".".
  std::string description() const;

  /// 127.0.0.0/8.
  constexpr bool isLoopback() const noexcept { return (value_ >> 24) == 127; }
  /// 224.0.0.0/4 (top four bits 1110).
  constexpr bool isMulticast() const noexcept { return (value_ >> 28) == 0xE; }
  /// 0.0.0.0.
  constexpr bool isUnspecified() const noexcept { return value_ == 0; }
  /// 169.254.0.0/16.
  constexpr bool isLinkLocal() const noexcept { return (value_ >> 16) == 0xA9FE; }
  /// 255.255.255.255.
  constexpr bool isBroadcast() const noexcept { return value_ == 0xFFFFFFFFu; }

  friend constexpr auto operator<=>(const IPv4Address&, const IPv4Address&) = default;

 private:
  std::uint32_t value_ = 0;
};

std::ostream& operator<<(std::ostream& out, const IPv4Address& address);

}  // namespace boxhaven

template <>
struct std::hash<boxhaven::IPv4Address> {
  std::size_t operator()(const boxhaven::IPv4Address& a) const noexcept {
    return std::hash<std::uint32_t>{}(a.value());
  }
};
