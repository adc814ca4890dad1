// One Linux container in a machine of its own: its configuration, its machine and its processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Boxhaven/Containers/LinuxProcess.h"
#include "Boxhaven/Containers/LinuxProcessConfiguration.h"
#include "Boxhaven/Containers/UnixSocketConfiguration.h"
#include "Boxhaven/Containers/UnixSocketRelayManager.h"
#include "Boxhaven/Machines/FileMountContext.h"
#include "Boxhaven/Machines/Mount.h"
#include "Boxhaven/Machines/VirtualMachine.h"
#include "Boxhaven/Network/DNS.h"
#include "Boxhaven/Network/Hosts.h"
#include "Boxhaven/Network/Interface.h"
#include "BoxhavenExtras/Logger.h"
#include "BoxhavenExtras/VsockPortAllocator.h"
#include "BoxhavenOCI/runtime/Spec.h"

namespace boxhaven {

/// A container: `create` boots its machine and prepares the guest, `start` runs its init process,
/// `exec` makes further processes, `stop` tears everything down. Lifecycle operations of one
/// container never overlap; `wait` waits outside the lifecycle lock. Thread-safe.
class LinuxContainer : public std::enable_shared_from_this<LinuxContainer> {
 public:
  static constexpr std::size_t kMaxIDLength = 64;
  static constexpr std::size_t kDefaultCopyChunkSize = 1048576;

  struct Configuration {
    LinuxProcessConfiguration process;
    int cpus = 4;
    std::uint64_t memoryInBytes = std::uint64_t{1024} << 20;
    /// None: the hostname is the container ID.
    std::optional<std::string> hostname;
    std::map<std::string, std::string> sysctl;
    std::vector<std::shared_ptr<Interface>> interfaces;
    std::vector<UnixSocketConfiguration> sockets;
    std::vector<Mount> mounts = defaultMounts();
    std::vector<std::string> maskedPaths = defaultMaskedPaths();
    std::vector<std::string> readonlyPaths = defaultReadonlyPaths();
    std::optional<DNS> dns;
    std::optional<Hosts> hosts;
    bool virtualization = false;
    std::optional<BootLog> bootLog;
    std::optional<std::string> ociRuntimePath;
    bool useInit = false;
    int cpuOverhead = 1;
    std::uint64_t memoryOverhead = std::uint64_t{128} << 20;
  };

  enum class State { initialized, created, started, stopped, errored };

  /// proc, sysfs, devtmpfs, mqueue, /dev/shm, cgroup2 and devpts, as the guest mounts them.
  static std::vector<Mount> defaultMounts();
  /// The same set for use with an OCI runtime: a tmpfs /dev in place of devtmpfs.
  static std::vector<Mount> defaultOCIMounts();
  static std::vector<std::string> defaultMaskedPaths();
  static std::vector<std::string> defaultReadonlyPaths();

  /// Throws BoxhavenError `invalidArgument` "container id length <n> exceeds maximum of 64
  /// characters" and "writableLayer must be a block device".
  LinuxContainer(std::string id, Mount rootfs, std::optional<Mount> writableLayer,
                 std::shared_ptr<VirtualMachineManager> vmm, Configuration configuration,
                 std::shared_ptr<Logger> logger = nullptr);
  ~LinuxContainer();

  const std::string& id() const noexcept { return id_; }
  /// The guest path of the root filesystem: "/run/container/<id>/rootfs".
  std::string root() const { return "/run/container/" + id_ + "/rootfs"; }
  const Configuration& configuration() const noexcept { return config_; }
  int cpus() const noexcept { return config_.cpus; }
  std::uint64_t memoryInBytes() const noexcept { return config_.memoryInBytes; }
  const std::vector<std::shared_ptr<Interface>>& interfaces() const noexcept { return config_.interfaces; }
  State state() const;

  /// The guest path where the agent serves the socket relayed into the container:
  /// "/run/sockets/<socket id>.sock".
  static std::string socketStagingPath(const UnixSocketConfiguration& socket);
  /// The relays of the created or started container (null otherwise). Visible for tests.
  std::shared_ptr<UnixSocketRelayManager> relayManager() const;

  /// Boots the machine and prepares the guest. Throws BoxhavenError `invalidState` "container must
  /// be in initialized or stopped state to create" (or the stored error once errored), and what
  /// the machine and the agent throw; a failure leaves the container errored.
  void create();
  /// Starts the init process. Throws `invalidState` "failed to start: container must be created".
  void start();
  /// Tears down processes, guest mounts and the machine; logs and continues past failures and
  /// always ends stopped. Throws `invalidState` "failed to stop: container must be created" from
  /// another state (the stored error once errored); does nothing when stopped.
  void stop();
  /// The init process's signal, exit, terminal size and input; each needs a started container
  /// ("failed to <operation>: container must be running").
  void kill(Signal signal);
  ExitStatus wait(std::optional<std::int64_t> timeoutInSeconds = std::nullopt);
  void resize(std::uint32_t columns, std::uint32_t rows);
  void closeStdin();
  /// A new, unstarted process `id` with its own agent client, registered until it is deleted (an
  /// existing process of that ID is replaced).
  std::shared_ptr<LinuxProcess> exec(const std::string& id, LinuxProcessConfiguration configuration);
  std::shared_ptr<LinuxProcess> exec(const std::string& id,
                                     const std::function<void(LinuxProcessConfiguration&)>& configure);
  /// A connection to a guest port. Needs a started container.
  UniqueFd dialVsock(std::uint32_t port);
  /// Runs `body` with the machine while it exists (created or started).
  void withVirtualMachineInstance(const std::function<void(VirtualMachineInstance&)>& body);

  /// The runtime spec of the init process; exec replaces its process. Visible for tests.
  oci::Spec generateRuntimeSpec() const;
  /// Normalises every destination and sorts stably by depth, parents first.
  static void sortMounts(std::vector<oci::Mount>& mounts);

 private:
  void requireState(State wanted, const char* operation) const;
  std::vector<oci::Mount> specMounts(const std::vector<AttachedFilesystem>& attached) const;
  void prepareGuest(VirtualMachineInstance& vm, VirtualMachineAgent& agent, UnixSocketRelayManager& relayManager);
  void setUpSocketRelay(VirtualMachineAgent& agent, UnixSocketRelayManager& relayManager,
                        const UnixSocketConfiguration& socket);
  void cleanUpGuest(VirtualMachineInstance& vm);
  /// After a failed create or start: stops the relays and the machine (their failures ignored)
  /// and keeps `failure` as the container's error.
  void breakDown(const std::shared_ptr<UnixSocketRelayManager>& relays,
                 const std::shared_ptr<VirtualMachineInstance>& vm, std::exception_ptr failure) noexcept;
  LinuxProcess::Stdio stdioFor(const LinuxProcessConfiguration& process);

  const std::string id_;
  const Mount rootfs_;
  const std::optional<Mount> writableLayer_;
  const std::shared_ptr<VirtualMachineManager> vmm_;
  const Configuration config_;
  const std::shared_ptr<Logger> logger_;
  const std::shared_ptr<VsockPortAllocator> hostVsockPorts_;
  std::atomic<std::uint32_t> guestVsockPorts_{0x10000000};

  std::mutex lifecycle_;  // held for the whole of create, start, stop, kill, exec, resize, closeStdin
  mutable std::mutex stateMutex_;  // guards the fields below; held only for short reads and writes
  State state_ = State::initialized;
  std::exception_ptr error_;
  std::shared_ptr<VirtualMachineInstance> vm_;
  std::shared_ptr<UnixSocketRelayManager> relayManager_;
  std::optional<FileMountContext> fileMountContext_;
  std::shared_ptr<LinuxProcess> initProcess_;
  std::map<std::string, std::shared_ptr<LinuxProcess>> vendedProcesses_;
};

}  // namespace boxhaven
