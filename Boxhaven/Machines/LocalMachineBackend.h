// The machine backend that runs each machine as a process tree in namespaces of its own.
#pragma once

#include <filesystem>
#include <memory>

#include "Boxhaven/Machines/Kernel.h"
#include "Boxhaven/Machines/Mount.h"
#include "Boxhaven/Machines/VirtualMachine.h"
#include "BoxhavenExtras/Logger.h"

namespace boxhaven {

struct LocalMachineShared;

/// Creates machines that share the host's kernel: each one is a process tree in fresh mount, PID,
/// network, UTS, IPC and cgroup namespaces whose root is the init filesystem (read-only loop
/// device) and whose PID 1 is the agent "/sbin/vevader". Machines keep what they need of the
/// backend alive; the backend may be destroyed before them.
class LocalMachineBackend final : public VirtualMachineManager {
 public:
  /// `kernel` is checked (its file must exist) and described, never booted; `initialFilesystem`
  /// is an "ext4" block mount of the init filesystem image. `runRoot` holds one short folder per
  /// machine (its sockets); it must be short enough for Unix socket paths. Leftovers of an earlier
  /// helper on the same run root (cgroups, run folders, socket files) are removed first. Throws
  /// BoxhavenError `invalidArgument` for an unusable kernel, init filesystem or run root,
  /// `invalidState` when another live helper uses `runRoot`, std::system_error for failed calls.
  LocalMachineBackend(Kernel kernel, Mount initialFilesystem, std::filesystem::path runRoot,
                      std::shared_ptr<Logger> logger = nullptr);
  ~LocalMachineBackend() override;

  /// A new, stopped machine. CPUs and memory are reduced to the host's (memory rounded up to a
  /// whole MiB). Throws BoxhavenError: `invalidArgument` "interface type not supported by this
  /// machine backend", `notFound` "directory <path> does not exist" for a share, `unsupported`
  /// for a network block device or nested virtualization, the block option errors, and an
  /// allocation error past 26 block devices.
  std::shared_ptr<VirtualMachineInstance> create(const VMCreationConfig& config) override;

  const Kernel& kernel() const noexcept;
  const Mount& initialFilesystem() const noexcept;

  /// Whether this host offers what the backend needs: root or CAP_SYS_ADMIN, /dev/loop-control
  /// that can be opened for reading and writing, a child that can unshare mount, PID, network,
  /// UTS, IPC and cgroup namespaces, and cgroups with CPU, memory and device control (v1
  /// controllers, or v2 with cpu and memory). Checked once per process; never throws.
  static bool isSupported() noexcept;

 private:
  std::shared_ptr<LocalMachineShared> shared_;
};

}  // namespace boxhaven
