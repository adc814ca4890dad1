// An IPv4 CIDR block: an address (host bits kept) and a prefix length.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "BoxhavenExtras/IPv4Address.h"
#include "BoxhavenExtras/Prefix.h"

namespace boxhaven {

/// Plain value; equality and hashing over address and prefix. The address is kept exactly as
/// given, so 10.0.0.7/24 stays 10.0.0.7/24; lower() and upper() give the block's bounds.
class CIDRv4 {
 public:
  /// Parses "<address>/<length>". Throws CIDRError::invalidCIDR with the whole text when it does
  /// not split at "/" into two non-empty parts, the length is not a decimal number of at most 128
  /// or the address is not a dotted quad; with "<address>/<length>" when the length is 33 to 128.
  explicit CIDRv4(std::string_view text);
  /// Throws CIDRError::invalidCIDR ("<address>/<length>") when the prefix is longer than 32.
  CIDRv4(IPv4Address address, Prefix prefix);
  /// The same with a plain length; lengths above 32 are refused the same way.
  CIDRv4(IPv4Address address, unsigned prefixLength);
  /// The smallest block holding both bounds: the prefix is the number of leading bits they share
  /// (32 when equal) and the address is `lower` with the other bits cleared, so exact block bounds
  /// give back the block. Throws CIDRError::invalidAddressRange when upper < lower.
  CIDRv4(IPv4Address lower, IPv4Address upper);

  IPv4Address address() const noexcept { return address_; }
  Prefix prefix() const noexcept { return prefix_; }
  /// address AND prefix mask.
  IPv4Address lower() const noexcept;
  /// address OR suffix mask.
  IPv4Address upper() const noexcept;
  /// lower() + 1 (wrapping to 0.0.0.0 for the single-address block 255.255.255.255/32).
  IPv4Address gateway() const noexcept;
  /// Whether `address` agrees with address() in the first prefix-length bits; a /0 holds all.
  bool contains(IPv4Address address) const noexcept;
  /// "<address>/<length>", the address with its host bits.
  std::string description() const;

  friend bool operator==(const CIDRv4&, const CIDRv4&) = default;

 private:
  IPv4Address address_;
  Prefix prefix_;
};

std::ostream& operator<<(std::ostream& out, const CIDRv4& cidr);

}  // namespace boxhaven

template <>
struct std::hash<boxhaven::CIDRv4> {
  std::size_t operator()(const boxhaven::CIDRv4& c) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{c.address().value()} << 8) |
                                      c.prefix().length());
  }
};
