// An interface with caller-chosen addresses on a network the caller holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Boxhaven/Network/AttachableInterface.h"
#include "Boxhaven/Network/HostNATNetwork.h"

namespace boxhaven {

/// Addresses the caller chose, attached to the caller's own network (a `VmnetNetwork`'s
/// `reference()`), which it refers to without keeping alive. No IPv6 address or gateway.
class NATNetworkInterface final : public AttachableInterface {
 public:
  NATNetworkInterface(CIDRv4 ipv4Address, std::optional<IPv4Address> ipv4Gateway,
                      const std::shared_ptr<HostNATNetwork>& reference,
                      std::optional<MACAddress> macAddress = std::nullopt,
                      std::uint32_t mtu = 1500);
  /// Without a network: such an interface describes addresses but cannot be attached.
  NATNetworkInterface(CIDRv4 ipv4Address, std::optional<IPv4Address> ipv4Gateway,
                      std::optional<MACAddress> macAddress = std::nullopt,
                      std::uint32_t mtu = 1500);

  CIDRv4 ipv4Address() const override { return ipv4Address_; }
  std::optional<IPv4Address> ipv4Gateway() const override { return ipv4Gateway_; }
  std::optional<MACAddress> macAddress() const override { return macAddress_; }
  std::uint32_t mtu() const override { return mtu_; }
  /// The network, null when built without one or once it is gone.
  std::shared_ptr<HostNATNetwork> reference() const { return reference_.lock(); }

  /// See AttachableInterface. Throws BoxhavenError invalidState "interface <address> has no
  /// network" when built without one, invalidState "network of interface <address> is gone",
  /// invalidArgument "invalid mac address <mac>".
  std::unique_ptr<AttachedLink> attach(int netnsFd, const std::string& guestName) const override;

 private:
  CIDRv4 ipv4Address_;
  std::optional<IPv4Address> ipv4Gateway_;
  std::weak_ptr<HostNATNetwork> reference_;
  bool hasReference_;
  std::optional<MACAddress> macAddress_;
  std::uint32_t mtu_;
};

}  // namespace boxhaven
