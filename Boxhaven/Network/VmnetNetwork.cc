#include "Boxhaven/Network/VmnetNetwork.h"

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenExtras/AllocatorFactories.h"

namespace boxhaven {

namespace {

CIDRv6 networkOf(const CIDRv6& cidr) {
  return CIDRv6(IPv6Address(cidr.lower().value()), cidr.prefix());
}

}  // namespace

VmnetNetwork::Allocator::Allocator(CIDRv4 cidrV4, std::optional<CIDRv6> cidrV6)
    : cidrV4_(cidrV4), cidrV6_(std::move(cidrV6)) {
  const std::uint32_t lower = cidrV4_.lower().value();
  const std::uint32_t span = cidrV4_.upper().value() - lower;
  if (span < 3) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        "subnet " + cidrV4_.description() + " has fewer than four addresses");
  }
  // Never the network address, the gateway (lower + 1), upper − 1 or the broadcast address.
  const std::uint64_t size = std::uint64_t{span} - 3;
  indexAllocatorV4_ = uint32RotatingAllocator(lower + 2, size);
  if (cidrV6_) {
    // The host index is ORed into the prefix: it must fit in the host bits, or the address
    // would leave the prefix.
    const unsigned hostBits = 128u - cidrV6_->prefix().length();
    const std::uint64_t lastIndex = size + 1;
    if (hostBits < 64 && (lastIndex >> hostBits) != 0) {
      throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                          "invalid IPv6 prefix " + cidrV6_->description() + " for network");
    }
    indexAllocatorV6_ = uint32RotatingAllocator(2, size);
  }
}

VmnetNetwork::Allocator::Allocation VmnetNetwork::Allocator::addressesOf(
    std::uint32_t v4, std::optional<std::uint32_t> v6) const {
  Allocation allocation{CIDRv4(IPv4Address(v4), cidrV4_.prefix()), std::nullopt};
  if (v6 && cidrV6_) {
    allocation.ipv6Address = CIDRv6(
        IPv6Address(networkOf(*cidrV6_).address().value() | UInt128{*v6}), cidrV6_->prefix());
  }
  return allocation;
}

VmnetNetwork::Allocator::Allocation VmnetNetwork::Allocator::allocate(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (allocations_.count(id) != 0) {
    throw BoxhavenError(BoxhavenError::Code::exists,
                        "allocation with id " + id + " already exists");
  }
  const std::uint32_t v4 = indexAllocatorV4_->allocate();
  std::optional<std::uint32_t> v6;
  if (indexAllocatorV6_) {
    try {
      v6 = indexAllocatorV6_->allocate();
    } catch (...) {
      indexAllocatorV4_->release(v4);
      throw;
    }
  }
  allocations_.emplace(id, std::make_pair(v4, v6));
  return addressesOf(v4, v6);
}

void VmnetNetwork::Allocator::release(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = allocations_.find(id);
  if (it == allocations_.end()) return;
  auto [v4, v6] = it->second;
  indexAllocatorV4_->release(v4);
  if (v6 && indexAllocatorV6_) indexAllocatorV6_->release(*v6);
  allocations_.erase(it);
}

std::optional<VmnetNetwork::Allocator::Allocation> VmnetNetwork::Allocator::allocation(
    const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = allocations_.find(id);
  if (it == allocations_.end()) return std::nullopt;
  return addressesOf(it->second.first, it->second.second);
}

std::size_t VmnetNetwork::Allocator::allocationCount() const {
  std::lock_guard lock(mutex_);
  return allocations_.size();
}

VmnetNetwork::Interface::Interface(CIDRv4 ipv4Address, std::optional<IPv4Address> ipv4Gateway,
                                   std::optional<CIDRv6> ipv6Address,
                                   std::optional<IPv6Address> ipv6Gateway,
                                   std::optional<MACAddress> macAddress, std::uint32_t mtu,
                                   const Reference& reference)
    : ipv4Address_(ipv4Address),
      ipv4Gateway_(ipv4Gateway),
      ipv6Address_(std::move(ipv6Address)),
      ipv6Gateway_(std::move(ipv6Gateway)),
      macAddress_(macAddress),
      mtu_(mtu),
      reference_(reference) {}

std::unique_ptr<AttachedLink> VmnetNetwork::Interface::attach(int netnsFd,
                                                              const std::string& guestName) const {
  auto network = reference_.lock();
  if (!network) {
    throw BoxhavenError(BoxhavenError::Code::invalidState,
                        "network of interface " + ipv4Address_.description() + " is gone");
  }
  return HostNATNetwork::attach(network, netnsFd, guestName, macAddress_, mtu_);
}

VmnetNetwork::VmnetNetwork(Mode mode, const std::optional<CIDRv4>& subnet,
                           const std::optional<CIDRv6>& prefixV6, Settings settings)
    : reference_([&] {
        if (mode != Mode::shared) {
          throw BoxhavenError(
              BoxhavenError::Code::unsupported,
              "failed to create vmnet config with status " +
                  std::to_string(static_cast<int>(HostNATNetwork::kStatusInvalidArgument)));
        }
        if (subnet)
          Allocator(*subnet, prefixV6);  // refuses a subnet it cannot serve, before any system call
        return HostNATNetwork::create(subnet, prefixV6, std::move(settings));
      }()),
      subnet_(reference_->subnet()),
      prefixV6_(reference_->prefixV6() ? std::optional<CIDRv6>(networkOf(*reference_->prefixV6()))
                                       : std::nullopt),
      allocator_(std::make_unique<Allocator>(subnet_, prefixV6_)) {}

std::optional<IPv6Address> VmnetNetwork::ipv6Gateway() const {
  if (!prefixV6_) return std::nullopt;
  return IPv6Address(prefixV6_->lower().value() + 1);
}

std::shared_ptr<VmnetNetwork::Interface> VmnetNetwork::make(const std::string& id,
                                                            std::uint32_t mtu, bool withGateways) {
  auto allocation = allocator_->allocate(id);
  return std::make_shared<Interface>(
      allocation.ipv4Address,
      withGateways ? std::optional<IPv4Address>(ipv4Gateway()) : std::nullopt,
      allocation.ipv6Address, withGateways ? ipv6Gateway() : std::nullopt, std::nullopt, mtu,
      reference_);
}

std::shared_ptr<boxhaven::Interface> VmnetNetwork::createInterface(const std::string& id) {
  return make(id, 1500, true);
}

std::shared_ptr<boxhaven::Interface> VmnetNetwork::createInterface(const std::string& id,
                                                                   std::uint32_t mtu) {
  return make(id, mtu, true);
}

std::shared_ptr<boxhaven::Interface> VmnetNetwork::createInterfaceWithoutGateway(
    const std::string& id) {
  return make(id, 1500, false);
}

void VmnetNetwork::releaseInterface(const std::string& id) { allocator_->release(id); }

}  // namespace boxhaven
