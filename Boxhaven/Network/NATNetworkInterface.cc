#include "Boxhaven/Network/NATNetworkInterface.h"

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

NATNetworkInterface::NATNetworkInterface(CIDRv4 ipv4Address, std::optional<IPv4Address> ipv4Gateway,
                                         const std::shared_ptr<HostNATNetwork>& reference,
                                         std::optional<MACAddress> macAddress, std::uint32_t mtu)
    : ipv4Address_(ipv4Address),
      ipv4Gateway_(ipv4Gateway),
      reference_(reference),
      hasReference_(reference != nullptr),
      macAddress_(macAddress),
      mtu_(mtu) {}

NATNetworkInterface::NATNetworkInterface(CIDRv4 ipv4Address, std::optional<IPv4Address> ipv4Gateway,
                                         std::optional<MACAddress> macAddress, std::uint32_t mtu)
    : ipv4Address_(ipv4Address),
      ipv4Gateway_(ipv4Gateway),
      hasReference_(false),
      macAddress_(macAddress),
      mtu_(mtu) {}

std::unique_ptr<AttachedLink> NATNetworkInterface::attach(int netnsFd,
                                                          const std::string& guestName) const {
  if (!hasReference_) {
    throw BoxhavenError(BoxhavenError::Code::invalidState,
                        "interface " + ipv4Address_.description() + " has no network");
  }
  auto network = reference_.lock();
  if (!network) {
    throw BoxhavenError(BoxhavenError::Code::invalidState,
                        "network of interface " + ipv4Address_.description() + " is gone");
  }
  return HostNATNetwork::attach(network, netnsFd, guestName, macAddress_, mtu_);
}

}  // namespace boxhaven
