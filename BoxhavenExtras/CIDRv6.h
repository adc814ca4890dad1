// An IPv6 CIDR block: an address (host bits and zone kept) and a prefix length.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "BoxhavenExtras/IPv6Address.h"
#include "BoxhavenExtras/Prefix.h"

namespace boxhaven {

/// Plain value; equality and hashing over address and prefix.
class CIDRv6 {
 public:
  /// Parses "<address>/<length>" (length 0 to 128). Throws CIDRError::invalidCIDR with the whole
  /// text when it does not split at "/" into two non-empty parts, the length is not a decimal
  /// number of at most 128, or the address does not parse.
  explicit CIDRv6(std::string_view text);
  CIDRv6(IPv6Address address, Prefix prefix) noexcept
      : address_(std::move(address)), prefix_(prefix) {}
  /// Throws CIDRError::invalidCIDR ("<address>/<length>") for lengths above 128.
  CIDRv6(IPv6Address address, unsigned prefixLength);

  const IPv6Address& address() const noexcept { return address_; }
  Prefix prefix() const noexcept { return prefix_; }
  /// address AND prefix mask (zone kept).
  IPv6Address lower() const;
  /// address OR suffix mask (zone kept).
  IPv6Address upper() const;
  /// Whether `address` agrees with address() in the first prefix-length bits (zones ignored).
  bool contains(const IPv6Address& address) const noexcept;
  /// "<address>/<length>".
  std::string description() const;

  friend bool operator==(const CIDRv6&, const CIDRv6&) = default;

 private:
  IPv6Address address_;
  Prefix prefix_;
};

std::ostream& operator<<(std::ostream& out, const CIDRv6& cidr);

}  // namespace boxhaven

template <>
struct std::hash<boxhaven::CIDRv6> {
  std::size_t operator()(const boxhaven::CIDRv6& c) const noexcept {
    return std::hash<boxhaven::IPv6Address>{}(c.address()) * 131 + c.prefix().length();
  }
};
