// One machine of the local machine backend.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Boxhaven/Machines/Kernel.h"
#include "Boxhaven/Machines/LoopDevice.h"
#include "Boxhaven/Machines/MachineCgroup.h"
#include "Boxhaven/Machines/MachineSpawner.h"
#include "Boxhaven/Machines/TimeSyncer.h"
#include "Boxhaven/Machines/VirtualMachine.h"
#include "Boxhaven/Network/AttachableInterface.h"
#include "BoxhavenExtras/AsyncLock.h"
#include "BoxhavenExtras/Logger.h"

namespace boxhaven {

/// What every machine of one backend shares; kept alive by the machines.
struct LocalMachineShared {
  LocalMachineShared() = default;
  /// Removes the backend's (then empty) cgroup folders.
  ~LocalMachineShared();
  LocalMachineShared(const LocalMachineShared&) = delete;
  LocalMachineShared& operator=(const LocalMachineShared&) = delete;

  Kernel kernel;
  Mount initialFilesystem;
  std::filesystem::path runRoot;
  std::string cgroupParent;  // "boxhaven/<scope>"
  CgroupLayout cgroups;
  std::vector<std::pair<std::string, std::string>> cgroupLinks;
  std::shared_ptr<Logger> logger;
  MachineSpawner spawner;
  std::mutex mutex;
  std::uint64_t nextMachine = 1;  // guarded by mutex
  UniqueFd runLock;               // flock held on the run root
  /// The init filesystem's read-only loop device, shared by every machine (their /dev/vda).
  std::optional<LoopDevice> initfsDevice;
};

/// The instance configuration after the host's limits were applied.
struct LocalMachineConfiguration {
  int cpus = 4;
  std::uint64_t memoryInBytes = std::uint64_t{1024} << 20;
  std::vector<std::shared_ptr<AttachableInterface>> interfaces;
  std::map<std::string, std::vector<Mount>> mountsByID;
  std::optional<BootLog> bootLog;
};

/// A machine: created stopped; `start` launches it and connects to its agent; `stop`, or the
/// agent's death, releases its process tree, loop devices, cgroups and socket files.
class LocalMachineInstance final : public VirtualMachineInstance,
                                   public std::enable_shared_from_this<LocalMachineInstance> {
 public:
  /// Checks and registers the mounts; throws as LocalMachineBackend::create says.
  LocalMachineInstance(std::shared_ptr<LocalMachineShared> shared,
                       LocalMachineConfiguration configuration);
  ~LocalMachineInstance() override;

  VirtualMachineInstanceState state() const override;
  std::map<std::string, std::vector<AttachedFilesystem>> mounts() const override;
  std::unique_ptr<Vevader> dialAgent() override;
  UniqueFd dial(std::uint32_t port) override;
  std::shared_ptr<VsockListener> listen(std::uint32_t port) override;
  void start() override;
  void stop() override;
  std::shared_ptr<Vevader> agent() const override;

  /// What a running machine holds, for diagnostics and clean-up checks.
  struct Resources {
    pid_t pid = -1;
    /// The machine's own block devices (vdb, vdc, ...); vda is the backend's.
    std::vector<std::string> loopDevices;
    std::vector<std::filesystem::path> cgroups;
  };
  Resources resources() const;
  /// The host folder of this machine: its sockets are in "<runFolder>/vsock".
  const std::filesystem::path& runFolder() const noexcept { return runFolder_; }
  /// The configuration in force (CPUs and memory as reduced to the host's).
  const LocalMachineConfiguration& configuration() const noexcept { return config_; }
  /// The boot command line this machine is described by.
  const std::string& commandLine() const noexcept { return commandLine_; }
  /// How the agent of the last run ended when it ended by itself (a wait status), else none.
  std::optional<int> agentExitStatus() const;
  /// Kills by the memory limit seen in the machine's cgroup (during a run).
  std::uint64_t oomKills() const;

 private:
  struct Run;
  void launch(Run& run);
  void connectAgent(Run& run);
  void reap(std::shared_ptr<Run> run);
  /// Logs the time between the run's milestones at debug level, when a logger wants it.
  void logMilestones(const Run& run, std::string_view message) const;
  void killAndWait(std::unique_lock<std::mutex>& lock);
  std::filesystem::path vsockFolder() const { return runFolder_ / "vsock"; }

  const std::shared_ptr<LocalMachineShared> shared_;
  const LocalMachineConfiguration config_;
  const std::string name_;
  const std::filesystem::path runFolder_;
  std::string commandLine_;
  std::map<std::string, std::vector<AttachedFilesystem>> registry_;  // fixed after construction
  AsyncLock lock_;  // serialises start, stop, dialAgent and dial
  TimeSyncer timeSyncer_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  VirtualMachineInstanceState state_ = VirtualMachineInstanceState::stopped;  // guarded by mutex_
  std::shared_ptr<Run> run_;                                                  // guarded by mutex_
  std::optional<int> exitStatus_;                                             // guarded by mutex_
  std::shared_ptr<Vevader> agent_;                                            // guarded by mutex_
  std::vector<std::weak_ptr<VsockListener>> listeners_;                       // guarded by mutex_
};

}  // namespace boxhaven
