// A network prefix length and the masks it implies.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace boxhaven {

/// 128-bit unsigned integer used for IPv6 values and masks.
__extension__ typedef unsigned __int128 UInt128;

/// A prefix length of 0 to 128 bits. Plain value; compares by length.
class Prefix {
 public:
  /// A prefix of `length` bits; none when `length` is above 128.
  static std::optional<Prefix> make(unsigned length) noexcept;
  /// A prefix usable with IPv4 (0 to 32 bits); none above 32.
  static std::optional<Prefix> ipv4(unsigned length) noexcept;
  /// A prefix usable with IPv6 (0 to 128 bits); none above 128.
  static std::optional<Prefix> ipv6(unsigned length) noexcept;

  std::uint8_t length() const noexcept { return length_; }

  /// The top `length` bits of 32 set; 0 for length 0, all ones for 32 or more.
  std::uint32_t prefixMask32() const noexcept;
  /// The complement of prefixMask32().
  std::uint32_t suffixMask32() const noexcept { return ~prefixMask32(); }
  /// The top `length` bits of 128 set; 0 for length 0.
  UInt128 prefixMask128() const noexcept;
  /// The complement of prefixMask128().
  UInt128 suffixMask128() const noexcept { return ~prefixMask128(); }

  /// The length in decimal.
  std::string description() const { return std::to_string(length_); }

  friend auto operator<=>(const Prefix&, const Prefix&) = default;

 private:
  explicit Prefix(std::uint8_t length) noexcept : length_(length) {}

  std::uint8_t length_;
};

}  // namespace boxhaven

template <>
struct std::hash<boxhaven::Prefix> {
  std::size_t operator()(const boxhaven::Prefix& p) const noexcept { return p.length(); }
};
