// A container's cgroup: one folder per hierarchy under /sys/fs/cgroup (the unified hierarchy, or
// the v1 memory, cpu and pids controllers), holding its limits and its processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "BoxhavenOCI/runtime/Spec.h"

namespace boxhaven::vevader {

class ContainerCgroup {
 public:
  ContainerCgroup() = default;
  /// Creates `path` (the spec's cgroupsPath, e.g. "/container/<id>") in every hierarchy found under
  /// `mountPoint` and writes the memory, CPU and process-count limits of `resources`. Throws
  /// BoxhavenError `invalidArgument` for a path with ".." or odd characters, std::system_error when
  /// a folder or limit cannot be written (what was made is removed again).
  static ContainerCgroup create(const std::string& mountPoint, const std::string& path,
                                const oci::LinuxResources* resources);

  /// Moves `pid` into the cgroup in every hierarchy. Throws std::system_error.
  void addProcess(pid_t pid) const;
  /// Moves the calling thread alone into the cgroup, so that the processes it clones are born
  /// there; false where the hierarchy cannot hold single threads (the unified one). Moving a
  /// process into a v1 hierarchy waits for an RCU grace period (milliseconds), a clone from a
  /// thread already inside does not.
  bool addCurrentThread() const;
  /// Removes the folders, waiting briefly for exiting processes to leave them. Never throws.
  void remove() noexcept;
  bool empty() const noexcept { return folders_.empty(); }

 private:
  std::vector<std::string> folders_;
};

}  // namespace boxhaven::vevader
