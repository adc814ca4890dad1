// The abstract guest agent: every action the host takes inside a sandbox machine goes through one
// of these operations. `Vevader` is the implementation that talks to the real agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Boxhaven/Network/DNS.h"
#include "Boxhaven/Network/Hosts.h"
#include "Boxhaven/Network/Interface.h"
#include "BoxhavenExtras/Logger.h"
#include "BoxhavenExtras/CIDRv4.h"
#include "BoxhavenExtras/CIDRv6.h"
#include "BoxhavenExtras/IPv4Address.h"
#include "BoxhavenExtras/IPv6Address.h"
#include "BoxhavenOCI/runtime/Spec.h"

namespace boxhaven {

/// How a process ended.
struct ExitStatus {
  std::int32_t exitCode = 0;
  std::chrono::system_clock::time_point exitedAt;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

/// What a copy reports before its data flows.
struct CopyMetadata {
  bool isArchive = false;
  std::uint64_t totalSize = 0;
  friend bool operator==(const CopyMetadata&, const CopyMetadata&) = default;
};

/// How `writeFile` treats the target.
struct WriteFileFlags {
  bool createParentDirectories = false;
  bool append = false;
  bool create = false;
};

/// What `filesystemOperation` does to a filesystem.
enum class FilesystemOperation { freeze, thaw, trim };

/// A set of statistics categories.
struct StatCategory {
  std::uint32_t rawValue = 0;

  static constexpr std::uint32_t processBit = 0x1;
  static constexpr std::uint32_t memoryBit = 0x2;
  static constexpr std::uint32_t cpuBit = 0x4;
  static constexpr std::uint32_t blockIOBit = 0x8;
  static constexpr std::uint32_t networkBit = 0x10;
  static constexpr std::uint32_t memoryEventsBit = 0x20;

  static constexpr StatCategory process() { return {processBit}; }
  static constexpr StatCategory memory() { return {memoryBit}; }
  static constexpr StatCategory cpu() { return {cpuBit}; }
  static constexpr StatCategory blockIO() { return {blockIOBit}; }
  static constexpr StatCategory network() { return {networkBit}; }
  static constexpr StatCategory memoryEvents() { return {memoryEventsBit}; }
  static constexpr StatCategory all() { return {0x3f}; }

  constexpr bool contains(StatCategory other) const {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  friend constexpr StatCategory operator|(StatCategory a, StatCategory b) {
    return {a.rawValue | b.rawValue};
  }
  friend constexpr bool operator==(StatCategory, StatCategory) = default;
};

/// Addresses to assign to an interface.
struct InterfaceAddress {
  CIDRv4 ipv4Address;
  std::optional<CIDRv6> ipv6Address;
};

/// A link route: each family's destination, with the source address to use.
struct LinkRoute {
  std::optional<IPv4Address> ipv4Destination;
  std::optional<IPv4Address> ipv4Source;
  std::optional<IPv6Address> ipv6Destination;
  std::optional<IPv6Address> ipv6Source;
};

/// The default route's gateways.
struct DefaultRoute {
  std::optional<IPv4Address> ipv4Gateway;
  std::optional<IPv6Address> ipv6Gateway;
};

struct ProcessStatistics {
  std::uint64_t current = 0;
  std::uint64_t limit = 0;
  friend bool operator==(const ProcessStatistics&, const ProcessStatistics&) = default;
};

struct MemoryStatistics {
  std::uint64_t usageBytes = 0;
  std::uint64_t limitBytes = 0;
  std::uint64_t swapUsageBytes = 0;
  std::uint64_t swapLimitBytes = 0;
  std::uint64_t cacheBytes = 0;
  std::uint64_t kernelStackBytes = 0;
  std::uint64_t slabBytes = 0;
  std::uint64_t pageFaults = 0;
  std::uint64_t majorPageFaults = 0;
  std::uint64_t inactiveFile = 0;
  std::uint64_t anon = 0;
  std::uint64_t workingsetRefaultAnon = 0;
  std::uint64_t workingsetRefaultFile = 0;
  std::uint64_t pgstealKswapd = 0;
  std::uint64_t pgstealDirect = 0;
  std::uint64_t pgstealKhugepaged = 0;
  friend bool operator==(const MemoryStatistics&, const MemoryStatistics&) = default;
};

struct CPUStatistics {
  std::uint64_t usageUsec = 0;
  std::uint64_t userUsec = 0;
  std::uint64_t systemUsec = 0;
  std::uint64_t throttlingPeriods = 0;
  std::uint64_t throttledPeriods = 0;
  std::uint64_t throttledTimeUsec = 0;
  friend bool operator==(const CPUStatistics&, const CPUStatistics&) = default;
};

struct BlockIOEntry {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t readBytes = 0;
  std::uint64_t writeBytes = 0;
  std::uint64_t readOperations = 0;
  std::uint64_t writeOperations = 0;
  friend bool operator==(const BlockIOEntry&, const BlockIOEntry&) = default;
};

struct BlockIOStatistics {
  std::vector<BlockIOEntry> devices;
  friend bool operator==(const BlockIOStatistics&, const BlockIOStatistics&) = default;
};

struct NetworkStatistics {
  std::string interface;
  std::uint64_t receivedPackets = 0;
  std::uint64_t transmittedPackets = 0;
  std::uint64_t receivedBytes = 0;
  std::uint64_t transmittedBytes = 0;
  std::uint64_t receivedErrors = 0;
  std::uint64_t transmittedErrors = 0;
  friend bool operator==(const NetworkStatistics&, const NetworkStatistics&) = default;
};

struct MemoryEventStatistics {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::uint64_t max = 0;
  std::uint64_t oom = 0;
  std::uint64_t oomKill = 0;
  std::uint64_t oomGroupKill = 0;
  friend bool operator==(const MemoryEventStatistics&, const MemoryEventStatistics&) = default;
};

/// Statistics of one container; a category the agent did not report is none.
struct ContainerStatistics {
  std::string id;
  std::optional<ProcessStatistics> process;
  std::optional<MemoryStatistics> memory;
  std::optional<CPUStatistics> cpu;
  std::optional<BlockIOStatistics> blockIO;
  std::vector<NetworkStatistics> networks;
  std::optional<MemoryEventStatistics> memoryEvents;
  friend bool operator==(const ContainerStatistics&, const ContainerStatistics&) = default;
};

/// The guest agent. Every operation blocks until the agent answered and throws on failure; an
/// absent `containerID` means the agent's own namespace rather than a container's.
class VirtualMachineAgent {
 public:
  virtual ~VirtualMachineAgent() = default;

  /// The set-up every fresh agent connection gets first: loopback up, PATH, /tmp and /dev/pts.
  virtual void standardSetup() = 0;
  /// Ends the connection; later calls fail.
  virtual void close() = 0;
  virtual void filesystemOperation(FilesystemOperation operation, const std::string& path,
                                   const std::optional<std::string>& containerID) = 0;
  /// The variable's value in the agent's environment, or "" when it is unset.
  virtual std::string getenv(const std::string& key) = 0;
  virtual void setenv(const std::string& key, const std::string& value) = 0;
  virtual void mount(const oci::Mount& mount) = 0;
  virtual void umount(const std::string& path, std::int32_t flags) = 0;
  virtual void mkdir(const std::string& path, bool all, std::uint32_t perms) = 0;
  /// Sends `signal` to guest process `pid`; returns the agent's result.
  virtual std::int32_t kill(std::int32_t pid, std::int32_t signal) = 0;
  /// Default: BoxhavenError `unsupported` "sync".
  virtual void sync();
  /// Default: BoxhavenError `unsupported` "writeFile".
  virtual void writeFile(const std::string& path, std::string_view data, WriteFileFlags flags,
                         std::uint32_t mode);
  virtual void createProcess(const std::string& id, const std::optional<std::string>& containerID,
                             std::optional<std::uint32_t> stdinPort,
                             std::optional<std::uint32_t> stdoutPort,
                             std::optional<std::uint32_t> stderrPort,
                             const std::optional<std::string>& ociRuntimePath,
                             const oci::Spec& configuration,
                             const std::optional<std::string>& options) = 0;
  /// Returns the process id in the guest.
  virtual std::int32_t startProcess(const std::string& id,
                                    const std::optional<std::string>& containerID) = 0;
  virtual void signalProcess(const std::string& id, const std::optional<std::string>& containerID,
                             std::int32_t signal) = 0;
  virtual void resizeProcess(const std::string& id, const std::optional<std::string>& containerID,
                             std::uint32_t columns, std::uint32_t rows) = 0;
  /// Waits for the process to exit. With a time-out, a wait that outlasts it throws
  /// BoxhavenError `timeout`; a requested stop throws BoxhavenError `cancelled`.
  virtual ExitStatus waitProcess(const std::string& id,
                                 const std::optional<std::string>& containerID,
                                 std::optional<std::int64_t> timeoutInSeconds,
                                 std::stop_token stop) = 0;
  ExitStatus waitProcess(const std::string& id, const std::optional<std::string>& containerID,
                         std::optional<std::int64_t> timeoutInSeconds = std::nullopt) {
    return waitProcess(id, containerID, timeoutInSeconds, std::stop_token{});
  }
  virtual void deleteProcess(const std::string& id,
                             const std::optional<std::string>& containerID) = 0;
  /// Default: BoxhavenError `unsupported` "closeProcessStdin".
  virtual void closeProcessStdin(const std::string& id,
                                 const std::optional<std::string>& containerID);
  virtual void up(const std::string& name, std::optional<std::uint32_t> mtu) = 0;
  virtual void down(const std::string& name) = 0;
  virtual void addressAdd(const std::string& name, const InterfaceAddress& address) = 0;
  virtual void routeAddLink(const std::string& name, const LinkRoute& route) = 0;
  virtual void routeAddDefault(const std::string& name, const DefaultRoute& route) = 0;
  virtual void configureDNS(const DNS& config, const std::string& location) = 0;
  /// Default: BoxhavenError `unsupported` "configureHosts".
  virtual void configureHosts(const Hosts& config, const std::string& location);
  /// Default: BoxhavenError `unsupported` "containerStatistics".
  virtual std::vector<ContainerStatistics> containerStatistics(
      const std::vector<std::string>& containerIDs, StatCategory categories);

  /// Configures one guest interface: addresses, link up with its MTU, and, when `setDefaultRoute`
  /// is set, a link route to every gateway outside the interface's own subnet followed by the
  /// default route. Stops at the first failing call and throws its error. `logger` may be null.
  void setupInterface(const Interface& interface, const std::string& name, bool setDefaultRoute,
                      Logger* logger = nullptr);
};

}  // namespace boxhaven
