// Everything a new process needs between clone and exec, prepared by the agent beforehand so that
// the child only reads it: plain values, C strings and arrays that stay alive in the agent (the
// child sees them through its copy of the memory). The child side lives in ProcessChild.cc.
#pragma once

#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace boxhaven::vevader {

/// One mount made in the container's root before pivot_root.
struct ChildMount {
  enum class Kind : int {
    mount,       // mount(source, destination, type, flags, data)
    bind,        // bind `source`, then apply `attributes`
    systemBind,  // the machine's /sys, bound read-only (sysfs cannot be mounted in a user namespace)
  };
  Kind kind = Kind::mount;
  const char* source = nullptr;
  const char* destination = nullptr;  // relative to the root, never empty
  const char* type = nullptr;
  unsigned long flags = 0;        // MS_* of a plain mount
  const char* data = nullptr;     // file-system options of a plain mount
  unsigned long propagation = 0;  // MS_PRIVATE, MS_SLAVE, ... (with MS_REC when recursive)
  std::uint64_t attributes = 0;   // MOUNT_ATTR_* set on a bind after it is made
  bool recursive = false;
  bool sourceIsFile = false;      // the destination is made as an empty file
  // A bind from outside the container root shown through the container's user namespace:
  // `source` names the mount the agent stages for it, an idmapped clone of the machine path that
  // already carries `attributes`.
  bool idmapped = false;
};

struct ChildRlimit {
  int resource = 0;
  rlim_t soft = 0;
  rlim_t hard = 0;
};

/// The steps a child reports a failure in.
enum class ChildStep : int {
  sync,
  signals,
  joinNamespaces,
  rootIdentity,
  cgroupNamespace,
  mountNamespace,
  propagation,
  rootfs,
  devices,
  mount,
  mountAttributes,
  readonlyRoot,
  pivotRoot,
  sysctl,
  maskedPath,
  readonlyPath,
  hostname,
  oomScore,
  stdio,
  terminal,
  rlimit,
  boundingSet,
  seccomp,
  groups,
  gid,
  uid,
  capabilities,
  ambientCapabilities,
  noNewPrivileges,
  cwd,
  lookup,
  exec,
};

/// A readable name of a step, for error messages.
const char* childStepName(ChildStep step) noexcept;

/// What the child writes on the sync socket: ready to start, or the step that failed.
struct ChildReport {
  static constexpr std::int32_t kReady = 'R';
  static constexpr std::int32_t kFailed = 'E';
  std::int32_t kind = 0;
  std::int32_t step = 0;   // ChildStep when failed
  std::int32_t error = 0;  // errno when failed
  std::int32_t index = -1; // the mount, masked path or rlimit concerned, or -1
};

/// The message bytes the agent sends: go ahead with the setup (with the idmapped root's tree
/// attached when there is one), and start (exec).
inline constexpr char kSetupMessage = 'G';
inline constexpr char kStartMessage = 'S';

struct ChildPlan {
  int syncFd = -1;  // the child's end of the sync socket pair

  // Standard streams; -1 means /dev/null (`devNullFd`). With `terminal`, `ttyFd` is all three.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  int devNullFd = -1;
  bool terminal = false;
  int ttyFd = -1;

  // Namespaces. `join`: enter the namespaces of a running container (`joinPidfd`, `joinFlags`).
  bool join = false;
  int joinPidfd = -1;
  int joinFlags = 0;
  bool rootIdentity = false;    // become root of a new user namespace first
  bool newCgroupNamespace = false;
  // Make the mount namespace after the setup message rather than at clone: it is then copied from
  // the machine's (owned by a more privileged user namespace) with every mount's flags locked,
  // the agent's staged idmapped binds included.
  bool newMountNamespace = false;

  // The container root, prepared only for a container's first process (`setupRoot`).
  bool setupRoot = false;
  const char* rootfs = nullptr;
  bool idmappedRoot = false;  // the agent sends the idmapped tree with kSetupMessage
  bool readonlyRoot = false;
  unsigned long rootPropagation = 0;
  const ChildMount* mounts = nullptr;
  std::size_t mountCount = 0;
  const char* const* sysctlPaths = nullptr;    // null-terminated, "/proc/sys/..." in the container
  const char* const* sysctlValues = nullptr;   // one per path
  const char* const* maskedPaths = nullptr;    // null-terminated
  const char* const* readonlyPaths = nullptr;  // null-terminated
  const char* const* deviceNodes = nullptr;    // names under /dev bound from the machine
  const char* hostname = nullptr;              // null: unchanged

  // Identity and limits.
  int oomScoreAdj = INT_MIN;  // INT_MIN: unchanged
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  std::size_t groupCount = 0;
  int umask = -1;
  const ChildRlimit* rlimits = nullptr;
  std::size_t rlimitCount = 0;
  bool setCapabilities = false;
  std::uint64_t bounding = 0;
  std::uint64_t effective = 0;
  std::uint64_t permitted = 0;
  std::uint64_t inheritable = 0;
  std::uint64_t ambient = 0;
  bool noNewPrivileges = false;
  const sock_fprog* seccomp = nullptr;

  // The program.
  const char* cwd = "/";
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* searchPath = nullptr;  // PATH used to find argv[0] when it names no folder
};

/// The child's side: prepares everything in `plan`, reports ready, waits for the start message
/// and execs. Never returns; allocates nothing and throws nothing; a failure is reported on the
/// sync socket and ends the child with status 127.
[[noreturn]] void runChild(const ChildPlan& plan) noexcept;

}  // namespace boxhaven::vevader
