// Turns a runtime spec into the plan a child follows (ChildPlan): validates every field before any
// system call, resolves the user against the container's /etc/passwd and /etc/group, and keeps the
// strings and arrays the plan points into.
#pragma once

#include <deque>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "BoxhavenOCI/runtime/Spec.h"
#include "guest/vevader/ChildPlan.h"

namespace boxhaven::vevader {

/// Which kind of process a plan is for.
enum class ProcessRole {
  agent,          // a process of the agent itself, in the machine's namespaces and root
  containerInit,  // a container's first process: new namespaces, the root prepared
  containerExec,  // a further process joining a running container
};

/// Options that depend on the machine rather than the spec.
struct PlanOptions {
  ProcessRole role = ProcessRole::agent;
  /// The machine path of the container's root ("/" for the agent's processes).
  std::string root = "/";
  /// The container runs in a user namespace of its own (the shared-kernel safe form).
  bool userNamespace = false;
  /// Load the default seccomp filter.
  bool seccomp = false;
};

class ProcessPlan {
 public:
  /// Validates `spec` (BoxhavenError `invalidArgument` naming the field) and prepares the plan;
  /// a user name missing from the container's files is `invalidArgument` too.
  ProcessPlan(const oci::Spec& spec, const PlanOptions& options);
  ProcessPlan(const ProcessPlan&) = delete;
  ProcessPlan& operator=(const ProcessPlan&) = delete;

  /// The plan; its pointers stay valid as long as this object.
  ChildPlan child;
  /// Namespaces a container's first process is cloned into (CLONE_NEW*).
  int cloneFlags = 0;
  /// The process runs with a terminal, of `consoleSize` when set.
  bool terminal = false;
  std::optional<oci::Box> consoleSize;

  /// Kernel parameters of the machine's own network namespace that the container shares: the agent
  /// sets them ("/proc/sys/..." path, value), the container's user namespace could not.
  std::vector<std::pair<std::string, std::string>> machineSysctls;

  /// Binds from outside the container root that the agent stages idmapped before the setup
  /// message: the child binds `target` in place of `source` (its mount's source already names it).
  struct StagedBind {
    std::size_t index = 0;  // into child.mounts
    std::string source;     // the machine path
    std::string target;     // where the agent attaches the idmapped clone, in `stagingFolder`
  };
  std::vector<StagedBind> stagedBinds;
  std::string stagingFolder;

  /// Describes a failed child step for an error message ("mount /proc", "rlimit RLIMIT_NOFILE").
  std::string describe(ChildStep step, int index) const;

 private:
  const char* keep(std::string text);
  void prepareProcess(const oci::Process& process, const PlanOptions& options, int rootFd);
  void prepareContainer(const oci::Spec& spec, const PlanOptions& options);

  std::deque<std::string> texts_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
  std::vector<ChildMount> mounts_;
  std::vector<std::string> mountNames_;
  std::vector<const char*> sysctlPaths_;
  std::vector<const char*> sysctlValues_;
  std::vector<const char*> masked_;
  std::vector<const char*> readonly_;
  std::vector<const char*> devices_;
  std::vector<gid_t> groups_;
  std::vector<ChildRlimit> rlimits_;
  std::vector<std::string> rlimitNames_;
};

/// Mount options split into MS_* flags, bind attributes (MOUNT_ATTR_*), propagation, and the
/// remaining file-system options joined by commas.
struct MountOptions {
  unsigned long flags = 0;
  std::uint64_t attributes = 0;
  unsigned long propagation = 0;
  bool bind = false;
  bool recursive = false;
  std::string data;
};
/// Throws BoxhavenError `invalidArgument` for an option holding a comma.
MountOptions parseMountOptions(const std::vector<std::string>& options);

/// Whether a kernel parameter belongs to a namespace (network, IPC, UTS) rather than to the
/// kernel the host runs on.
bool namespacedSysctl(const std::string& key);
/// Throws BoxhavenError `invalidArgument` unless `key` is a well-formed parameter name; returns
/// its path under /proc/sys.
std::string sysctlPath(const std::string& key);

/// The lexically normalised form of an absolute path inside a root, without its leading '/'
/// ("" for the root itself). Throws BoxhavenError `invalidArgument` for a relative path or one
/// whose ".." would leave the root.
std::string normalizeInRoot(const std::string& path, const char* what);

}  // namespace boxhaven::vevader
