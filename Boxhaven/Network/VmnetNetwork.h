// The shared NAT network every sandbox's machine is attached to, and its address allocator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Boxhaven/Network/AttachableInterface.h"
#include "Boxhaven/Network/HostNATNetwork.h"
#include "Boxhaven/Network/Network.h"
#include "BoxhavenExtras/CIDRv4.h"
#include "BoxhavenExtras/CIDRv6.h"
#include "BoxhavenExtras/RotatingAddressAllocator.h"

namespace boxhaven {

/// One shared (NAT) host network for the life of the helper: creates the host side (see
/// HostNATNetwork) and hands out one IPv4 address (and, with an IPv6 prefix, one IPv6 address)
/// per container ID. Destroying it removes the host side, with every machine's link.
///
/// Thread-safe: allocations are guarded by the allocator's own lock.
class VmnetNetwork final : public Network {
 public:
  /// The operating modes of the host network layer; only the shared mode exists on Linux.
  enum class Mode : std::uint32_t { host = 1000, shared = 1001, bridged = 1002 };
  /// The host network handle every interface of the network refers to.
  using Reference = std::shared_ptr<HostNATNetwork>;
  using Settings = HostNATNetwork::Settings;

  /// Hands out addresses of a subnet and an optional IPv6 prefix by container ID. Each ID gets
  /// the next address of a rotating pool over the subnet's lower + 2 … upper − 2 (on a /24 x.y.z.2
  /// … x.y.z.253), so a released address comes back last; with a prefix, an IPv6 host index from
  /// a pool of the same size starting at 2.
  class Allocator {
   public:
    struct Allocation {
      CIDRv4 ipv4Address;                 // the address with the subnet's prefix length
      std::optional<CIDRv6> ipv6Address;  // with the prefix's length
    };

    /// Throws BoxhavenError invalidArgument "subnet <cidr> has fewer than four addresses" for a
    /// prefix longer than /30, and "invalid IPv6 prefix <cidr> for network" when the prefix has
    /// too few host bits for the pool's indices.
    Allocator(CIDRv4 cidrV4, std::optional<CIDRv6> cidrV6);

    /// Takes the next addresses for `id`. Throws BoxhavenError exists "allocation with id <id>
    /// already exists" and lets AllocatorError (a full pool) through; nothing is recorded when
    /// it throws.
    Allocation allocate(const std::string& id);
    /// Gives `id`'s addresses back; no error for an ID without allocation. An allocator error is
    /// rethrown and the ID stays allocated.
    void release(const std::string& id);
    /// The addresses `id` holds, none when it holds nothing.
    std::optional<Allocation> allocation(const std::string& id) const;
    std::size_t allocationCount() const;

    const CIDRv4& cidrV4() const noexcept { return cidrV4_; }
    const std::optional<CIDRv6>& cidrV6() const noexcept { return cidrV6_; }

   private:
    Allocation addressesOf(std::uint32_t v4, std::optional<std::uint32_t> v6) const;

    std::unique_ptr<RotatingAddressAllocator> indexAllocatorV4_;
    std::unique_ptr<RotatingAddressAllocator> indexAllocatorV6_;  // only with cidrV6_
    CIDRv4 cidrV4_;
    std::optional<CIDRv6> cidrV6_;
    mutable std::mutex mutex_;
    // Guarded by mutex_: container ID → IPv4 address value and IPv6 host index.
    std::map<std::string, std::pair<std::uint32_t, std::optional<std::uint32_t>>> allocations_;
  };

  /// An interface of the network, attachable to a machine of the local machine backend. It
  /// refers to the network without keeping it alive: attaching after the network is gone throws.
  class Interface final : public AttachableInterface {
   public:
    Interface(CIDRv4 ipv4Address, std::optional<IPv4Address> ipv4Gateway,
              std::optional<CIDRv6> ipv6Address, std::optional<IPv6Address> ipv6Gateway,
              std::optional<MACAddress> macAddress, std::uint32_t mtu, const Reference& reference);

    CIDRv4 ipv4Address() const override { return ipv4Address_; }
    std::optional<IPv4Address> ipv4Gateway() const override { return ipv4Gateway_; }
    std::optional<CIDRv6> ipv6Address() const override { return ipv6Address_; }
    std::optional<IPv6Address> ipv6Gateway() const override { return ipv6Gateway_; }
    std::optional<MACAddress> macAddress() const override { return macAddress_; }
    std::uint32_t mtu() const override { return mtu_; }
    /// The network, or null once it is gone.
    Reference reference() const { return reference_.lock(); }

    /// See AttachableInterface. Throws BoxhavenError invalidState "network of interface
    /// <address> is gone", invalidArgument "invalid mac address <mac>" for a multicast or zero
    /// MAC.
    std::unique_ptr<AttachedLink> attach(int netnsFd, const std::string& guestName) const override;

   private:
    CIDRv4 ipv4Address_;
    std::optional<IPv4Address> ipv4Gateway_;
    std::optional<CIDRv6> ipv6Address_;
    std::optional<IPv6Address> ipv6Gateway_;
    std::optional<MACAddress> macAddress_;
    std::uint32_t mtu_;
    std::weak_ptr<HostNATNetwork> reference_;
  };

  /// Creates the host network (see HostNATNetwork::create for the subnet choice and its errors).
  /// A mode other than shared throws BoxhavenError unsupported "failed to create vmnet config
  /// with status 1003".
  explicit VmnetNetwork(Mode mode = Mode::shared,
                        const std::optional<CIDRv4>& subnet = std::nullopt,
                        const std::optional<CIDRv6>& prefixV6 = std::nullopt,
                        Settings settings = {});

  /// An interface for `id` with MTU 1500 and both gateways; never null.
  std::shared_ptr<boxhaven::Interface> createInterface(const std::string& id) override;
  /// The same with the given MTU.
  std::shared_ptr<boxhaven::Interface> createInterface(const std::string& id, std::uint32_t mtu);
  /// The same addresses, MTU 1500, no gateways (no default route through this interface).
  std::shared_ptr<boxhaven::Interface> createInterfaceWithoutGateway(const std::string& id);
  void releaseInterface(const std::string& id) override;

  const CIDRv4& subnet() const noexcept { return subnet_; }
  const std::optional<CIDRv6>& prefixV6() const noexcept { return prefixV6_; }
  /// The subnet's first address.
  IPv4Address ipv4Gateway() const noexcept { return subnet_.gateway(); }
  /// The prefix's first address, none without a prefix.
  std::optional<IPv6Address> ipv6Gateway() const;
  const Reference& reference() const noexcept { return reference_; }
  const Allocator& allocator() const noexcept { return *allocator_; }

 private:
  std::shared_ptr<Interface> make(const std::string& id, std::uint32_t mtu, bool withGateways);

  Reference reference_;
  CIDRv4 subnet_;
  std::optional<CIDRv6> prefixV6_;
  std::unique_ptr<Allocator> allocator_;
};

}  // namespace boxhaven
