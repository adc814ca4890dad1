// The host side of a NAT network on Linux: a bridge, its rules, its DNS relay and its lock file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Boxhaven/Network/AttachableInterface.h"
#include "BoxhavenExtras/CIDRv4.h"
#include "BoxhavenExtras/CIDRv6.h"
#include "BoxhavenExtras/MACAddress.h"

namespace boxhaven {

class DNSRelay;
class Logger;

/// One shared NAT network on this host, in the network namespace of the thread that creates it:
///
/// - a bridge "cvx<tag>" (tag: six random hex digits) holding the gateway address, the subnet's
///   first address, and with a prefix also the IPv6 gateway (the prefix's first address);
/// - IPv4 forwarding turned on;
/// - the nftables table "inet corvex_<tag>": traffic of the subnet leaving through any other
///   interface is masqueraded; input from the bridge is dropped except DNS to the relay and
///   answers to the host's own connections; the bridge forwards nothing between its ports and
///   lets in from outside only answers to the sandboxes' connections;
/// - a DNS relay on the gateway address, UDP and TCP port 53, serving only the subnet;
/// - one veth pair per attached machine, host end "cvx<tag>-<n>" on the bridge as an isolated
///   port, so machines reach neither each other nor the host's services, while the host reaches
///   every machine at its address;
/// - the lock file "<runDirectory>/<tag>.lock", flock'ed for the network's life.
///
/// Destroying the object removes all of them. A process that dies leaves its lock file unlocked;
/// the next `create` with the same run folder finds it and removes what it names (links, table,
/// file) when it belongs to the same network namespace.
///
/// Thread-safe: `attach` may run on any thread at once with others.
class HostNATNetwork {
 public:
  struct Settings {
    /// Where the lock files live; created when missing.
    std::filesystem::path runDirectory = "/run/corvex-sandbox-helper/networks";
    /// Where the DNS relay reads the host's resolvers.
    std::filesystem::path resolvConf = "/etc/resolv.conf";
    Logger* logger = nullptr;
  };

  /// The vmnet status numbers the creation errors carry.
  enum Status : int {
    kStatusSuccess = 1000,
    kStatusFailure = 1001,
    kStatusInvalidArgument = 1003,
    kStatusNotAuthorized = 1010,
  };

  /// Reclaims stale networks of the run folder, then creates a network on `subnet` or, with none
  /// given, on the first of 192.168.64.0/24 … 192.168.255.0/24 that no address or route of this
  /// namespace overlaps. Creation is serialised across processes by a lock file in the run
  /// folder, so two helpers never pick the same subnet. Throws BoxhavenError:
  /// - invalidArgument "subnet <cidr> has fewer than four addresses";
  /// - internalError "failed to set IPv4 subnet <cidr> for network" when the given subnet
  ///   overlaps an address or route of the host, or its gateway cannot be set (cause attached);
  /// - invalidArgument "invalid IPv6 prefix <cidr> for network" for a prefix with a zone or longer
  ///   than /126; internalError "failed to set IPv6 prefix <cidr> for network" when its gateway
  ///   cannot be set;
  /// - unsupported "failed to create vmnet network with status <status>" for any other failure
  ///   (no privilege: 1010; no free subnet and failed system calls: 1001), with the cause.
  /// Nothing is left behind when it throws.
  static std::shared_ptr<HostNATNetwork> create(const std::optional<CIDRv4>& subnet,
                                                const std::optional<CIDRv6>& prefixV6,
                                                Settings settings);

  HostNATNetwork(const HostNATNetwork&) = delete;
  HostNATNetwork& operator=(const HostNATNetwork&) = delete;
  /// Stops the relay and removes the veths, the bridge, the table and the lock file; never
  /// throws (failures are logged).
  ~HostNATNetwork();

  /// The subnet (network address and prefix length).
  const CIDRv4& subnet() const noexcept { return subnet_; }
  const std::optional<CIDRv6>& prefixV6() const noexcept { return prefixV6_; }
  const std::string& bridgeName() const noexcept { return bridgeName_; }
  const std::string& tableName() const noexcept { return tableName_; }
  const std::filesystem::path& lockFile() const noexcept { return lockFile_; }
  /// The host ends of the machines attached now.
  std::vector<std::string> attachedLinks() const;

  /// Attaches a machine: a veth pair whose host end is an isolated port of the bridge, up, and
  /// whose other end is created directly in the namespace at `netnsFd` as `guestName`, with
  /// `mac` when given and the given MTU, down and without addresses. The link is removed when
  /// the result is destroyed, or with the network. Throws BoxhavenError invalidArgument "invalid
  /// interface name <name>", invalidArgument "invalid mac address <mac>" (multicast or zero) and
  /// std::system_error for a refused netlink request.
  static std::unique_ptr<AttachedLink> attach(const std::shared_ptr<HostNATNetwork>& network,
                                              int netnsFd, const std::string& guestName,
                                              const std::optional<MACAddress>& mac,
                                              std::uint32_t mtu);

  /// Removes every stale network the run folder names for this network namespace (the lock file
  /// is not held by anyone) and returns their bridge names. Failures are logged and skipped.
  static std::vector<std::string> reclaimStale(const Settings& settings);

  /// The first of 192.168.64.0/24 … 192.168.255.0/24 that overlaps none of `used`, or none.
  static std::optional<CIDRv4> firstFreeSubnet(const std::vector<CIDRv4>& used);

 private:
  HostNATNetwork(Settings settings, CIDRv4 subnet, std::optional<CIDRv6> prefixV6);
  void build();
  void teardown() noexcept;
  void detach(const std::string& hostName) noexcept;
  // Runs `body` in the network's namespace: on this thread when it is there already, else on a
  // short-lived thread that enters it.
  template <typename Body>
  void inNamespace(Body&& body) const;

  friend class HostAttachedLink;

  const Settings settings_;
  const CIDRv4 subnet_;
  const std::optional<CIDRv6> prefixV6_;
  std::string tag_;
  std::string bridgeName_;
  std::string tableName_;
  std::filesystem::path lockFile_;
  int lockFd_ = -1;
  int netnsFd_ = -1;  // the namespace the network lives in
  int bridgeIndex_ = 0;
  std::unique_ptr<DNSRelay> relay_;
  std::atomic<std::uint32_t> nextLink_{0};
  mutable std::mutex linksMutex_;
  std::set<std::string> links_;  // guarded by linksMutex_: host ends of attached machines
};

}  // namespace boxhaven
