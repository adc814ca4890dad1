// A guest network interface as the runtime describes it.
#pragma once

#include <cstdint>
#include <optional>

#include "BoxhavenExtras/CIDRv4.h"
#include "BoxhavenExtras/CIDRv6.h"
#include "BoxhavenExtras/IPv4Address.h"
#include "BoxhavenExtras/IPv6Address.h"
#include "BoxhavenExtras/MACAddress.h"

namespace boxhaven {

/// The addresses, gateways, MAC and MTU of one guest interface. Kinds of interface differ in how
/// their device is attached; the guest side is configured from these values alone.
class Interface {
 public:
  virtual ~Interface() = default;

  /// The guest's address with the subnet's prefix length, for example 192.168.64.5/24.
  virtual CIDRv4 ipv4Address() const = 0;
  /// The IPv4 default gateway; none for an interface without a default route.
  virtual std::optional<IPv4Address> ipv4Gateway() const = 0;
  /// The guest's IPv6 address with its prefix length.
  virtual std::optional<CIDRv6> ipv6Address() const { return std::nullopt; }
  /// The IPv6 default gateway.
  virtual std::optional<IPv6Address> ipv6Gateway() const { return std::nullopt; }
  /// A fixed MAC address; none lets the machine backend choose.
  virtual std::optional<MACAddress> macAddress() const = 0;
  /// The link MTU.
  virtual std::uint32_t mtu() const { return 1500; }
};

}  // namespace boxhaven
