// Links, addresses and routes through rtnetlink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BoxhavenExtras/CIDRv4.h"
#include "BoxhavenExtras/CIDRv6.h"
#include "BoxhavenExtras/IPv4Address.h"
#include "BoxhavenExtras/MACAddress.h"

struct mnl_socket;
struct nlmsghdr;

namespace boxhaven {

/// One rtnetlink socket, bound to the network namespace it was opened in. Every request waits for
/// the kernel's answer; a refused request throws `std::system_error` whose text names the message
/// and its object, for example "netlink RTM_NEWLINK(cvx1a2b3c): File exists". Not thread-safe: use
/// one per thread.
class Netlink {
 public:
  /// A socket in the calling thread's network namespace.
  Netlink();
  /// A socket in the network namespace open at `netnsFd` (opened on a short-lived thread that
  /// enters it, so the caller's own namespace is never changed).
  static Netlink inNamespace(int netnsFd);

  Netlink(Netlink&& other) noexcept;
  Netlink& operator=(Netlink&& other) noexcept;
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  ~Netlink();

  /// The index of the link named `name`, none when there is no such link.
  std::optional<int> linkIndex(const std::string& name);
  /// The names of every link.
  std::vector<std::string> linkNames();

  /// Creates a bridge with the given MAC address (so that its address does not follow its
  /// ports), down.
  void createBridge(const std::string& name, const MACAddress& mac);

  /// What a new veth pair looks like: the host end, enslaved to `masterIndex` when not 0 and up,
  /// and its peer created directly in the namespace at `peerNetnsFd` under `peerName`, down.
  struct VethPair {
    std::string hostName;
    int masterIndex = 0;
    std::string peerName;
    int peerNetnsFd = -1;
    std::optional<MACAddress> peerMac;
    std::uint32_t mtu = 1500;
  };
  /// Creates the pair in one request.
  void createVeth(const VethPair& pair);

  /// Removes the link; returns false when it did not exist.
  bool deleteLink(const std::string& name);
  /// Sets the link up or down.
  void setLinkUp(int index, bool up);
  /// Keeps a bridge port from forwarding to other isolated ports of its bridge.
  void setBridgePortIsolated(int index);

  /// Adds an address to the link (`cidr` keeps its host bits: it is the address itself).
  void addAddress(int index, const CIDRv4& cidr);
  /// Adds an IPv6 address without duplicate address detection.
  void addAddress(int index, const CIDRv6& cidr);
  /// Adds a route to `destination` (the default route for a /0) through `gateway` when given,
  /// out of the link `index`.
  void addRoute(const CIDRv4& destination, std::optional<IPv4Address> gateway, int index);

  /// The IPv4 blocks of every address of every link (address with its prefix length).
  std::vector<CIDRv4> ipv4Addresses();
  /// The destination blocks of every IPv4 route of every table, default routes excluded.
  std::vector<CIDRv4> ipv4Routes();

 private:
  explicit Netlink(mnl_socket* socket);
  // Sends one request and waits for its acknowledgement; throws naming `what`.
  void request(nlmsghdr* message, const std::string& what);
  // Sends a dump request and hands each answer to `onMessage` (a `mnl_cb_t` with `data`).
  void dump(nlmsghdr* message, const std::string& what, int (*onMessage)(const nlmsghdr*, void*),
            void* data);

  mnl_socket* socket_ = nullptr;
  unsigned portId_ = 0;
  unsigned sequence_ = 0;
};

}  // namespace boxhaven
