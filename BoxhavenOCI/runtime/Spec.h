// The runtime specification of one process in a sandbox machine, in the "config.json" form that the
// guest agent reads. Field order is the order of the JSON keys; every comment says when a key is
// written: "always" keys are written even when empty, optional members only when set.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boxhaven::oci {

/// A version of the runtime specification format.
struct RuntimeSpecVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string dev;

  /// The version these records follow: 1.0.2-dev.
  static const RuntimeSpecVersion current;

  /// "major.minor.patch" followed by `dev`.
  std::string description() const;
  friend bool operator==(const RuntimeSpecVersion&, const RuntimeSpecVersion&) = default;
};

/// A program run at a point of the container's life. All keys always, `timeout` if set.
struct Hook {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<int> timeout;
  friend bool operator==(const Hook&, const Hook&) = default;
};

/// Hooks by point of the container's life; every list always written.
struct Hooks {
  std::vector<Hook> prestart;
  std::vector<Hook> createRuntime;
  std::vector<Hook> createContainer;
  std::vector<Hook> startContainer;
  std::vector<Hook> poststart;
  std::vector<Hook> poststop;
  friend bool operator==(const Hooks&, const Hooks&) = default;
};

/// A terminal size.
struct Box {
  std::uint32_t height = 0;
  std::uint32_t width = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

/// The identity a process runs as.
struct User {
  std::uint32_t uid = 0;                      // always
  std::uint32_t gid = 0;                      // always
  std::optional<std::uint32_t> umask;         // if set
  std::vector<std::uint32_t> additionalGids;  // always
  std::string username;                       // always
  friend bool operator==(const User&, const User&) = default;
};

/// Capability sets by name ("CAP_SYS_ADMIN", ...); each if set.
struct LinuxCapabilities {
  std::optional<std::vector<std::string>> bounding;
  std::optional<std::vector<std::string>> effective;
  std::optional<std::vector<std::string>> inheritable;
  std::optional<std::vector<std::string>> permitted;
  std::optional<std::vector<std::string>> ambient;
  friend bool operator==(const LinuxCapabilities&, const LinuxCapabilities&) = default;
};

/// One resource limit ("RLIMIT_NOFILE", ...); all keys always.
struct POSIXRlimit {
  std::string type;
  std::uint64_t hard = 0;
  std::uint64_t soft = 0;
  friend bool operator==(const POSIXRlimit&, const POSIXRlimit&) = default;
};

/// The process to run.
struct Process {
  std::string cwd;                                // always
  std::vector<std::string> env;                   // always, "NAME=value" entries
  std::optional<Box> consoleSize;                 // if set
  std::string selinuxLabel;                       // always
  bool noNewPrivileges = false;                   // always
  std::string commandLine;                        // always
  std::optional<int> oomScoreAdj;                 // if set
  std::optional<LinuxCapabilities> capabilities;  // if set
  std::string apparmorProfile;                    // always
  User user;                                      // always
  std::vector<POSIXRlimit> rlimits;               // always
  std::vector<std::string> args;                  // always
  bool terminal = false;                          // always

  /// The text form for logs: the process's JSON with every environment entry shown as its name
  /// followed by "=<redacted>", so no value of the environment ever reaches a log.
  std::string description() const;
  friend bool operator==(const Process&, const Process&) = default;
};

/// The container's root filesystem; both keys always.
struct Root {
  std::string path;
  bool readonly = false;
  friend bool operator==(const Root&, const Root&) = default;
};

/// One range of a user or group id mapping; all keys always.
struct LinuxIDMapping {
  std::uint32_t containerID = 0;
  std::uint32_t hostID = 0;
  std::uint32_t size = 0;
  friend bool operator==(const LinuxIDMapping&, const LinuxIDMapping&) = default;
};

/// A mount in the container (the runtime form, as the guest reads it).
struct Mount {
  std::string type;                                        // always
  std::string source;                                      // always
  std::string destination;                                 // always
  std::vector<std::string> options;                        // always
  std::optional<std::vector<LinuxIDMapping>> uidMappings;  // if set
  std::optional<std::vector<LinuxIDMapping>> gidMappings;  // if set
  friend bool operator==(const Mount&, const Mount&) = default;
};

/// The kinds of namespace a container can be given.
enum class LinuxNamespaceType { pid, network, uts, mount, ipc, user, cgroup };

/// The JSON text of a namespace kind ("pid", "network", ...).
std::string_view namespaceTypeName(LinuxNamespaceType type) noexcept;

/// A namespace to create (empty path) or to join (path of an existing one); both keys always.
struct LinuxNamespace {
  LinuxNamespaceType type = LinuxNamespaceType::pid;
  std::string path;
  friend bool operator==(const LinuxNamespace&, const LinuxNamespace&) = default;
};

/// A device cgroup rule.
struct LinuxDeviceCgroup {
  bool allow = false;                 // always
  std::string type;                   // always
  std::optional<std::int64_t> major;  // if set
  std::optional<std::int64_t> minor;  // if set
  std::optional<std::string> access;  // if set
  friend bool operator==(const LinuxDeviceCgroup&, const LinuxDeviceCgroup&) = default;
};

/// Memory limits; each if set.
struct LinuxMemory {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> reservation;
  std::optional<std::int64_t> swap;
  std::optional<std::int64_t> kernel;
  std::optional<std::int64_t> kernelTCP;
  std::optional<std::uint64_t> swappiness;
  std::optional<bool> disableOOMKiller;
  std::optional<bool> useHierarchy;
  std::optional<bool> checkBeforeUpdate;
  friend bool operator==(const LinuxMemory&, const LinuxMemory&) = default;
};

/// CPU limits; the numbers if set, `cpus` and `mems` always.
struct LinuxCPU {
  std::optional<std::uint64_t> shares;
  std::optional<std::int64_t> quota;
  std::optional<std::uint64_t> burst;
  std::optional<std::uint64_t> period;
  std::optional<std::int64_t> realtimeRuntime;
  std::optional<std::uint64_t> realtimePeriod;
  std::string cpus;
  std::string mems;
  std::optional<std::int64_t> idle;
  friend bool operator==(const LinuxCPU&, const LinuxCPU&) = default;
};

/// The process count limit.
struct LinuxPids {
  std::int64_t limit = 0;
  friend bool operator==(const LinuxPids&, const LinuxPids&) = default;
};

/// Block I/O weight of one device.
struct LinuxWeightDevice {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::optional<std::uint16_t> weight;
  std::optional<std::uint16_t> leafWeight;
  friend bool operator==(const LinuxWeightDevice&, const LinuxWeightDevice&) = default;
};

/// Block I/O rate limit of one device.
struct LinuxThrottleDevice {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::uint64_t rate = 0;
  friend bool operator==(const LinuxThrottleDevice&, const LinuxThrottleDevice&) = default;
};

/// Block I/O limits (never set by the runtime itself).
struct LinuxBlockIO {
  std::optional<std::uint16_t> weight;
  std::optional<std::uint16_t> leafWeight;
  std::vector<LinuxWeightDevice> weightDevice;
  std::vector<LinuxThrottleDevice> throttleReadBpsDevice;
  std::vector<LinuxThrottleDevice> throttleWriteBpsDevice;
  std::vector<LinuxThrottleDevice> throttleReadIOPSDevice;
  std::vector<LinuxThrottleDevice> throttleWriteIOPSDevice;
  friend bool operator==(const LinuxBlockIO&, const LinuxBlockIO&) = default;
};

/// A huge-page limit (never set by the runtime itself).
struct LinuxHugepageLimit {
  std::string pageSize;
  std::uint64_t limit = 0;
  friend bool operator==(const LinuxHugepageLimit&, const LinuxHugepageLimit&) = default;
};

/// Network priority of one interface.
struct LinuxInterfacePriority {
  std::string name;
  std::uint32_t priority = 0;
  friend bool operator==(const LinuxInterfacePriority&, const LinuxInterfacePriority&) = default;
};

/// Network class and priorities (never set by the runtime itself).
struct LinuxNetwork {
  std::optional<std::uint32_t> classID;
  std::vector<LinuxInterfacePriority> priorities;
  friend bool operator==(const LinuxNetwork&, const LinuxNetwork&) = default;
};

/// RDMA limits of one device (never set by the runtime itself).
struct LinuxRdma {
  std::optional<std::uint32_t> hcaHandles;
  std::optional<std::uint32_t> hcaObjects;
  friend bool operator==(const LinuxRdma&, const LinuxRdma&) = default;
};

/// Cgroup resource limits.
struct LinuxResources {
  std::vector<LinuxDeviceCgroup> devices;                     // always
  std::optional<LinuxMemory> memory;                          // if set
  std::optional<LinuxCPU> cpu;                                // if set
  std::optional<LinuxPids> pids;                              // if set
  std::optional<LinuxBlockIO> blockIO;                        // if set
  std::vector<LinuxHugepageLimit> hugepageLimits;             // always
  std::optional<LinuxNetwork> network;                        // if set
  std::optional<std::map<std::string, LinuxRdma>> rdma;       // if set
  std::optional<std::map<std::string, std::string>> unified;  // if set
  friend bool operator==(const LinuxResources&, const LinuxResources&) = default;
};

/// A device node to create in the container; `fileMode`, `uid`, `gid` if set, the rest always.
struct LinuxDevice {
  std::string path;
  std::string type;
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::optional<std::uint32_t> fileMode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  friend bool operator==(const LinuxDevice&, const LinuxDevice&) = default;
};

/// One argument condition of a seccomp rule.
struct LinuxSeccompArg {
  std::uint32_t index = 0;
  std::uint64_t value = 0;
  std::uint64_t valueTwo = 0;
  std::string op;
  friend bool operator==(const LinuxSeccompArg&, const LinuxSeccompArg&) = default;
};

/// One seccomp rule.
struct LinuxSyscall {
  std::vector<std::string> names;
  std::string action;
  std::optional<std::uint32_t> errnoRet;
  std::vector<LinuxSeccompArg> args;
  friend bool operator==(const LinuxSyscall&, const LinuxSyscall&) = default;
};

/// A seccomp filter (never set by the runtime itself).
struct LinuxSeccomp {
  std::string defaultAction;
  std::optional<std::uint32_t> defaultErrnoRet;
  std::vector<std::string> architectures;
  std::vector<std::string> flags;
  std::string listenerPath;
  std::string listenerMetadata;
  std::vector<LinuxSyscall> syscalls;
  friend bool operator==(const LinuxSeccomp&, const LinuxSeccomp&) = default;
};

/// The execution domain (never set by the runtime itself).
struct LinuxPersonality {
  std::string domain;
  std::vector<std::string> flags;
  friend bool operator==(const LinuxPersonality&, const LinuxPersonality&) = default;
};

/// The Linux-specific part of a spec.
struct Linux {
  std::vector<LinuxIDMapping> uidMappings;                   // always
  std::vector<LinuxIDMapping> gidMappings;                   // always
  std::optional<std::map<std::string, std::string>> sysctl;  // if set
  std::optional<LinuxResources> resources;                   // if set
  std::string cgroupsPath;                                   // always
  std::vector<LinuxNamespace> namespaces;                    // always
  std::vector<LinuxDevice> devices;                          // always
  std::optional<LinuxSeccomp> seccomp;                       // if set
  std::string rootfsPropagation;                             // always
  std::vector<std::string> maskedPaths;                      // always
  std::vector<std::string> readonlyPaths;                    // always
  std::string mountLabel;                                    // always
  std::optional<LinuxPersonality> personality;               // if set
  friend bool operator==(const Linux&, const Linux&) = default;
};

/// A whole runtime specification. The runtime leaves `version` empty; "ociVersion" is still
/// written.
struct Spec {
  std::string version;                                            // "ociVersion", always
  std::optional<Hooks> hooks;                                     // if set
  std::optional<Process> process;                                 // if set
  std::string hostname;                                           // always
  std::string domainname;                                         // always
  std::vector<Mount> mounts;                                      // always
  std::optional<std::map<std::string, std::string>> annotations;  // if set
  std::optional<Root> root;                                       // if set
  std::optional<Linux> linux;                                     // if set

  /// Compact JSON (no pretty printing, keys in field order). Throws BoxhavenError `invalidArgument`
  /// when a text is not valid UTF-8.
  std::string toJSON() const;
  /// Reads the same keys back; missing keys take the defaults above. Throws BoxhavenError
  /// `invalidArgument` naming the problem for text that is not JSON or holds a value of the wrong
  /// type.
  static Spec fromJSON(std::string_view json);
  friend bool operator==(const Spec&, const Spec&) = default;
};

}  // namespace boxhaven::oci
