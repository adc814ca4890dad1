// An interface whose caller chooses its addresses and relies on a NAT of the machine layer's own.
#pragma once

#include <cstdint>
#include <optional>

#include "Boxhaven/Network/Interface.h"

namespace boxhaven {

/// A plain value: addresses, gateways, MAC and MTU as the caller sets them. It names no host
/// network, so it is no `AttachableInterface`: the local machine backend, whose machines reach
/// the outside only through a `VmnetNetwork`, refuses it. Use `NATNetworkInterface` with a
/// network's reference to attach caller-chosen addresses.
class NATInterface final : public Interface {
 public:
  explicit NATInterface(CIDRv4 ipv4Address, std::optional<IPv4Address> ipv4Gateway = std::nullopt,
                        std::optional<CIDRv6> ipv6Address = std::nullopt,
                        std::optional<IPv6Address> ipv6Gateway = std::nullopt,
                        std::optional<MACAddress> macAddress = std::nullopt,
                        std::uint32_t mtu = 1500)
      : ipv4Address_(ipv4Address),
        ipv4Gateway_(ipv4Gateway),
        ipv6Address_(std::move(ipv6Address)),
        ipv6Gateway_(std::move(ipv6Gateway)),
        macAddress_(macAddress),
        mtu_(mtu) {}

  CIDRv4 ipv4Address() const override { return ipv4Address_; }
  std::optional<IPv4Address> ipv4Gateway() const override { return ipv4Gateway_; }
  std::optional<CIDRv6> ipv6Address() const override { return ipv6Address_; }
  std::optional<IPv6Address> ipv6Gateway() const override { return ipv6Gateway_; }
  std::optional<MACAddress> macAddress() const override { return macAddress_; }
  std::uint32_t mtu() const override { return mtu_; }

  void setIPv4Address(CIDRv4 value) { ipv4Address_ = value; }
  void setIPv4Gateway(std::optional<IPv4Address> value) { ipv4Gateway_ = value; }
  void setIPv6Address(std::optional<CIDRv6> value) { ipv6Address_ = std::move(value); }
  void setIPv6Gateway(std::optional<IPv6Address> value) { ipv6Gateway_ = std::move(value); }
  void setMACAddress(std::optional<MACAddress> value) { macAddress_ = value; }
  void setMTU(std::uint32_t value) { mtu_ = value; }

 private:
  CIDRv4 ipv4Address_;
  std::optional<IPv4Address> ipv4Gateway_;
  std::optional<CIDRv6> ipv6Address_;
  std::optional<IPv6Address> ipv6Gateway_;
  std::optional<MACAddress> macAddress_;
  std::uint32_t mtu_;
};

}  // namespace boxhaven
