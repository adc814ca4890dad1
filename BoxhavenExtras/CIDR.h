// A CIDR block of either address family.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "BoxhavenExtras/CIDRError.h"
#include "BoxhavenExtras/CIDRv4.h"
#include "BoxhavenExtras/CIDRv6.h"

namespace boxhaven {

/// An address of either family.
using IPAddress = std::variant<IPv4Address, IPv6Address>;

/// Either a CIDRv4 or a CIDRv6; every query is forwarded to the family it holds.
class CIDR {
 public:
  using Error = CIDRError;

  CIDR(CIDRv4 v4) noexcept : value_(std::move(v4)) {}
  CIDR(CIDRv6 v6) noexcept : value_(std::move(v6)) {}
  /// Parses an IPv6 block when the text holds ":", an IPv4 block otherwise. Throws CIDRError as
  /// the family's constructor does.
  explicit CIDR(std::string_view text);

  bool isV4() const noexcept { return std::holds_alternative<CIDRv4>(value_); }
  bool isV6() const noexcept { return std::holds_alternative<CIDRv6>(value_); }
  /// The held block; throws std::bad_variant_access for the other family.
  const CIDRv4& v4() const { return std::get<CIDRv4>(value_); }
  const CIDRv6& v6() const { return std::get<CIDRv6>(value_); }

  IPAddress address() const;
  Prefix prefix() const noexcept;
  IPAddress lower() const;
  IPAddress upper() const;
  /// False for an address of the other family.
  bool contains(const IPAddress& address) const noexcept;
  std::string description() const;

  friend bool operator==(const CIDR&, const CIDR&) = default;

 private:
  std::variant<CIDRv4, CIDRv6> value_;
};

std::ostream& operator<<(std::ostream& out, const CIDR& cidr);

}  // namespace boxhaven
