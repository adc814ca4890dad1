// The steps that turn a fresh child into a machine's init: prepared by the parent, carried out by
// the child between clone and exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven {

/// One step of the child's set-up. Paths are absolute in the host's view until the pivot.
struct LaunchStep {
  enum class Kind { mount, makeFolder, makeNode, makeFile, symlink, pivot };
  Kind kind = Kind::mount;
  std::string source;  // mount source, symlink target
  std::string target;
  std::string fstype;
  std::string data;
  unsigned long flags = 0;
  mode_t mode = 0;
  dev_t device = 0;
  /// How the step reads in an error message.
  std::string describe() const;
};

/// Everything the child needs. Built and kept alive by the parent; the child only reads it.
struct LaunchPlan {
  std::vector<LaunchStep> steps;
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  int consoleFd = -1;  // becomes stdout and stderr
  int nullFd = -1;     // becomes stdin

  /// Pointer arrays over `steps`, `arguments` and `environment`, made by prepare().
  std::vector<const char*> argv;
  std::vector<const char*> envp;
  void prepare();
};

/// What a launched child reports when it fails before exec.
struct LaunchFailure {
  int step = 0;  // index into LaunchPlan::steps, or one of the negative values below
  int error = 0;
  static constexpr int kDeathSignal = -1;
  static constexpr int kWaitForParent = -2;
  static constexpr int kCgroupNamespace = -3;
  static constexpr int kPrivateRoot = -4;
  static constexpr int kConsole = -5;
  static constexpr int kExec = -6;
  static constexpr int kHostname = -7;
};

/// Runs in the child right after clone: closes its copy of the parent's end `goWriteFd`, waits for
/// one byte on `goFd` (the parent attaches cgroups and links meanwhile; end of file means the
/// parent gave up), carries out the plan and execs. On failure writes a LaunchFailure to `errorFd`
/// and exits with status 127. Never returns; allocates nothing and throws nothing.
[[noreturn]] void runLaunchedChild(const LaunchPlan& plan, int goFd, int goWriteFd,
                                   int errorFd) noexcept;

/// runLaunchedChild's arguments, for a child started by clone(2) with a function.
struct LaunchArguments {
  const LaunchPlan* plan;
  int goRead;
  int goWrite;
  int errorWrite;
};

/// The clone(2) entry point: runLaunchedChild with the LaunchArguments at `arguments`.
int launchedChildMain(void* arguments) noexcept;

/// What the machine's root is made of.
struct MachineRootLayout {
  std::string stagingRoot;   // an empty host folder; the init filesystem is mounted on it
  std::string initfsDevice;  // the loop device of the init filesystem
  std::string initfsType = "ext4";
  struct BlockDevice {
    dev_t device = 0;
  };
  std::vector<BlockDevice> blockDevices;  // vda (the init filesystem), vdb, ... in order
  struct Share {
    std::string tag;
    std::string hostPath;
    bool readOnly = false;
  };
  std::vector<Share> shares;
  std::string vsockFolder;  // host folder bound at <machine dir>/vsock
  std::string consoleFile;  // bound at /dev/console; empty: /dev/console is /dev/null's device
  struct Hierarchy {
    std::string name;     // folder under /sys/fs/cgroup; empty: the hierarchy is /sys/fs/cgroup
    std::string options;  // cgroup v1 mount data
    bool unified = false;
  };
  std::vector<Hierarchy> cgroups;
  std::vector<std::pair<std::string, std::string>> cgroupLinks;  // link name, target
};

/// The guest folder of the machine's own files (vsock and shares), seen only by its agent.
inline constexpr const char* kMachineDir = "/run/.machine";

/// The steps that build the machine's root from `layout` and pivot into it.
std::vector<LaunchStep> machineRootSteps(const MachineRootLayout& layout);

}  // namespace boxhaven
