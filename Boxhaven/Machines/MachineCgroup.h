// The control groups that hold one machine: its CPU, memory and device limits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace boxhaven {

/// One mounted cgroup hierarchy of the host.
struct CgroupHierarchy {
  std::filesystem::path mountPoint;  // e.g. /sys/fs/cgroup/memory
  std::string name;                  // folder name inside a machine, e.g. "memory"
  std::string options;   // v1: mount data (controllers, "name=systemd"); v2: its controllers
  bool unified = false;  // a cgroup2 hierarchy
  std::filesystem::path ownPath;  // this process's cgroup in it, e.g. /user.slice
  bool has(const std::string& controller) const;
};

/// The host's hierarchies, read from /proc/self/mountinfo and /proc/self/cgroup. `v2` is true when
/// the unified hierarchy holds the memory controller (a pure v2 host).
struct CgroupLayout {
  std::vector<CgroupHierarchy> hierarchies;
  bool v2 = false;
  static CgroupLayout host();
};

/// A character or block device a machine may use.
struct DeviceRule {
  char type = 'c';  // 'c' or 'b'
  int major = 0;
  int minor = -1;  // -1: any
  bool write = true;
};

/// The limits of one machine.
struct CgroupLimits {
  int cpus = 1;
  std::uint64_t memoryInBytes = 0;
  std::vector<DeviceRule> devices;
};

/// A machine's cgroup in every hierarchy: created with its limits, populated by `attach`, removed
/// (with anything the machine created below it) by `destroy`.
class MachineCgroup {
 public:
  /// Creates "<hierarchy>/<parent>/<name>" in every hierarchy of `layout` (v1: below this
  /// process's own cgroup; v2: below the root, where controllers can be delegated) and applies the
  /// limits. Throws std::system_error naming the file; on failure nothing is left behind.
  static MachineCgroup create(const CgroupLayout& layout, const std::string& parent,
                              const std::string& name, const CgroupLimits& limits);

  MachineCgroup(MachineCgroup&&) noexcept = default;
  MachineCgroup& operator=(MachineCgroup&&) noexcept = default;
  ~MachineCgroup() = default;

  /// Moves `pid` into the machine's cgroup of every hierarchy.
  void attach(pid_t pid) const;
  /// The number of processes the kernel killed for exceeding the memory limit.
  std::uint64_t oomKills() const;
  /// The cgroup folders, one per hierarchy.
  const std::vector<std::filesystem::path>& paths() const noexcept { return paths_; }
  /// The memory cgroup's folder.
  const std::filesystem::path& memoryPath() const noexcept { return memoryPath_; }
  bool v2() const noexcept { return v2_; }

  /// Kills whatever is left in the cgroups and removes them, deepest first; waits up to a second
  /// for dying processes. Never throws; returns false when a folder could not be removed.
  bool destroy() noexcept;

  /// Removes the cgroup folders listed in `paths` and everything below them, as `destroy`.
  static bool remove(const std::vector<std::filesystem::path>& paths) noexcept;

 private:
  MachineCgroup() = default;
  std::vector<std::filesystem::path> paths_;
  std::filesystem::path memoryPath_;
  bool v2_ = false;
};

}  // namespace boxhaven
