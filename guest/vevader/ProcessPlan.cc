#include "BoxhavenOCI/runtime/Capabilities.h"
#include "guest/vevader/ProcessPlan.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "guest/vevader/Errors.h"
#include "guest/vevader/SafePath.h"
#include "guest/vevader/Seccomp.h"
#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven::vevader {

namespace {

using Code = BoxhavenError::Code;

[[noreturn]] void invalid(const std::string& message) { fail(Code::invalidArgument, message); }

std::uint64_t capabilityMask(const std::optional<std::vector<std::string>>& names) {
  std::uint64_t mask = 0;
  if (!names) return mask;
  for (const auto& name : *names) {
    const auto number = oci::capabilityNumber(name);
    if (!number) invalid("unknown capability '" + name + "'");
    mask |= std::uint64_t{1} << *number;
  }
  return mask;
}

struct RlimitName {
  const char* name;
  int resource;
};
constexpr RlimitName kRlimits[] = {
    {"RLIMIT_AS", RLIMIT_AS},           {"RLIMIT_CORE", RLIMIT_CORE},
    {"RLIMIT_CPU", RLIMIT_CPU},         {"RLIMIT_DATA", RLIMIT_DATA},
    {"RLIMIT_FSIZE", RLIMIT_FSIZE},     {"RLIMIT_LOCKS", RLIMIT_LOCKS},
    {"RLIMIT_MEMLOCK", RLIMIT_MEMLOCK}, {"RLIMIT_MSGQUEUE", RLIMIT_MSGQUEUE},
    {"RLIMIT_NICE", RLIMIT_NICE},       {"RLIMIT_NOFILE", RLIMIT_NOFILE},
    {"RLIMIT_NPROC", RLIMIT_NPROC},     {"RLIMIT_RSS", RLIMIT_RSS},
    {"RLIMIT_RTPRIO", RLIMIT_RTPRIO},   {"RLIMIT_RTTIME", RLIMIT_RTTIME},
    {"RLIMIT_SIGPENDING", RLIMIT_SIGPENDING}, {"RLIMIT_STACK", RLIMIT_STACK},
};

// Mount options: flags to set or clear, propagation, and bind attributes.
struct MountOption {
  const char* name;
  unsigned long set;
  unsigned long clear;
  std::uint64_t attribute;
};
constexpr MountOption kMountOptions[] = {
    {"ro", MS_RDONLY, 0, MOUNT_ATTR_RDONLY},
    {"rw", 0, MS_RDONLY, 0},
    {"nosuid", MS_NOSUID, 0, MOUNT_ATTR_NOSUID},
    {"suid", 0, MS_NOSUID, 0},
    {"nodev", MS_NODEV, 0, MOUNT_ATTR_NODEV},
    {"dev", 0, MS_NODEV, 0},
    {"noexec", MS_NOEXEC, 0, MOUNT_ATTR_NOEXEC},
    {"exec", 0, MS_NOEXEC, 0},
    {"sync", MS_SYNCHRONOUS, 0, 0},
    {"async", 0, MS_SYNCHRONOUS, 0},
    {"dirsync", MS_DIRSYNC, 0, 0},
    {"noatime", MS_NOATIME, 0, MOUNT_ATTR_NOATIME},
    {"atime", 0, MS_NOATIME, 0},
    {"nodiratime", MS_NODIRATIME, 0, MOUNT_ATTR_NODIRATIME},
    {"diratime", 0, MS_NODIRATIME, 0},
    {"relatime", MS_RELATIME, 0, MOUNT_ATTR_RELATIME},
    {"norelatime", 0, MS_RELATIME, 0},
    {"strictatime", MS_STRICTATIME, 0, MOUNT_ATTR_STRICTATIME},
    {"nostrictatime", 0, MS_STRICTATIME, 0},
    {"defaults", 0, 0, 0},
};
struct Propagation {
  const char* name;
  unsigned long flags;
};
constexpr Propagation kPropagations[] = {
    {"private", MS_PRIVATE},          {"rprivate", MS_PRIVATE | MS_REC},
    {"shared", MS_SHARED},            {"rshared", MS_SHARED | MS_REC},
    {"slave", MS_SLAVE},              {"rslave", MS_SLAVE | MS_REC},
    {"unbindable", MS_UNBINDABLE},    {"runbindable", MS_UNBINDABLE | MS_REC},
};

}  // namespace

MountOptions parseMountOptions(const std::vector<std::string>& options) {
  MountOptions out;
  for (const auto& option : options) {
    if (option == "bind" || option == "rbind") {
      out.bind = true;
      out.recursive = out.recursive || option == "rbind";
      continue;
    }
    bool known = false;
    for (const auto& o : kMountOptions) {
      if (option == o.name) {
        out.flags = (out.flags & ~o.clear) | o.set;
        out.attributes |= o.attribute;
        if (o.clear & MS_RDONLY) out.attributes &= ~static_cast<std::uint64_t>(MOUNT_ATTR_RDONLY);
        known = true;
      }
    }
    for (const auto& p : kPropagations) {
      if (option == p.name) {
        out.propagation = p.flags;
        known = true;
      }
    }
    if (known) continue;
    if (option.find(',') != std::string::npos) invalid("invalid mount option '" + option + "'");
    if (!out.data.empty()) out.data += ',';
    out.data += option;
  }
  return out;
}

namespace {

// The user files of a root, read without leaving it.
std::vector<std::vector<std::string>> readTable(int rootFd, const char* file) {
  std::vector<std::vector<std::string>> rows;
  if (rootFd < 0) return rows;
  UniqueFd fd;
  try {
    fd = openInRoot(rootFd, file, O_RDONLY);
  } catch (const std::system_error&) {
    return rows;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (16u << 20)) break;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::size_t f = 0;
    for (;;) {
      const std::size_t colon = line.find(':', f);
      fields.push_back(line.substr(f, colon == std::string::npos ? std::string::npos : colon - f));
      if (colon == std::string::npos) break;
      f = colon + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

std::optional<std::uint32_t> number(const std::string& text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

struct ResolvedUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string home = "/";
};

ResolvedUser resolveUser(const oci::User& user, int rootFd) {
  ResolvedUser out;
  out.uid = user.uid;
  out.gid = user.gid;
  const auto passwd = readTable(rootFd, "etc/passwd");
  const auto group = readTable(rootFd, "etc/group");
  std::optional<std::string> name;
  if (!user.username.empty()) {
    const auto colon = user.username.find(':');
    const std::string userPart = user.username.substr(0, colon);
    const std::optional<std::string> groupPart =
        colon == std::string::npos ? std::nullopt : std::optional(user.username.substr(colon + 1));
    if (auto id = number(userPart)) {
      out.uid = *id;
      for (const auto& row : passwd) {
        if (row.size() >= 4 && number(row[2]) == id) {
          name = row[0];
          if (auto g = number(row[3])) out.gid = *g;
          if (row.size() >= 6 && !row[5].empty()) out.home = row[5];
          break;
        }
      }
    } else {
      bool found = false;
      for (const auto& row : passwd) {
        if (row.size() >= 4 && row[0] == userPart) {
          auto uid = number(row[2]);
          auto gid = number(row[3]);
          if (!uid || !gid) invalid("invalid /etc/passwd entry for user '" + userPart + "'");
          out.uid = *uid;
          out.gid = *gid;
          if (row.size() >= 6 && !row[5].empty()) out.home = row[5];
          name = userPart;
          found = true;
          break;
        }
      }
      if (!found) invalid("unable to find user '" + userPart + "' in the container's /etc/passwd");
    }
    if (groupPart) {
      if (auto id = number(*groupPart)) {
        out.gid = *id;
      } else {
        bool found = false;
        for (const auto& row : group) {
          if (row.size() >= 3 && row[0] == *groupPart) {
            auto gid = number(row[2]);
            if (!gid) invalid("invalid /etc/group entry for group '" + *groupPart + "'");
            out.gid = *gid;
            found = true;
            break;
          }
        }
        if (!found) invalid("unable to find group '" + *groupPart + "' in the container's /etc/group");
      }
    }
  } else {
    for (const auto& row : passwd) {
      if (row.size() >= 6 && number(row[2]) == std::optional<std::uint32_t>(out.uid)) {
        name = row[0];
        if (!row[5].empty()) out.home = row[5];
        break;
      }
    }
  }
  // Supplementary groups: the spec's, then those of /etc/group that list the user.
  for (auto gid : user.additionalGids) out.groups.push_back(gid);
  if (name && !user.username.empty()) {
    for (const auto& row : group) {
      if (row.size() < 4) continue;
      std::size_t s = 0;
      while (s <= row[3].size()) {
        std::size_t e = row[3].find(',', s);
        if (e == std::string::npos) e = row[3].size();
        if (row[3].substr(s, e - s) == *name) {
          if (auto gid = number(row[2])) out.groups.push_back(*gid);
        }
        s = e + 1;
      }
    }
  }
  return out;
}

// Whether machine path `path` names the container root or something below it.
bool insideRoot(const std::string& path, const std::string& root) {
  const std::string p = std::filesystem::path(path).lexically_normal().string();
  std::string r = std::filesystem::path(root).lexically_normal().string();
  if (!r.empty() && r.back() == '/') r.pop_back();
  return p == r || p.rfind(r + "/", 0) == 0 || r.empty();
}

}  // namespace

bool namespacedSysctl(const std::string& key) {
  for (const char* prefix : {"net.", "fs.mqueue."}) {
    if (key.rfind(prefix, 0) == 0) return true;
  }
  for (const char* exact : {"kernel.hostname", "kernel.domainname", "kernel.shmmax", "kernel.shmall",
                            "kernel.shmmni", "kernel.shm_rmid_forced", "kernel.msgmax",
                            "kernel.msgmnb", "kernel.msgmni", "kernel.sem"}) {
    if (key == exact) return true;
  }
  return false;
}

std::string sysctlPath(const std::string& key) {
  bool ok = !key.empty() && key.front() != '.' && key.back() != '.' && key.find("..") == std::string::npos;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-' || c == '.')) {
      ok = false;
    }
  }
  if (!ok) invalid("invalid sysctl key '" + key + "'");
  std::string path = "/proc/sys/" + key;
  for (std::size_t i = 10; i < path.size(); ++i) {
    if (path[i] == '.') path[i] = '/';
  }
  return path;
}

std::string normalizeInRoot(const std::string& path, const char* what) {
  if (path.empty() || path[0] != '/') invalid(std::string(what) + " '" + path + "' is not absolute");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) invalid(std::string(what) + " '" + path + "' leaves the container root");
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

const char* ProcessPlan::keep(std::string text) {
  if (text.find('\0') != std::string::npos) invalid("a text of the runtime spec holds a NUL byte");
  texts_.push_back(std::move(text));
  return texts_.back().c_str();
}

ProcessPlan::ProcessPlan(const oci::Spec& spec, const PlanOptions& options) {
  if (!spec.process) invalid("the runtime spec has no process");
  const oci::Process& process = *spec.process;
  if (process.args.empty() || process.args[0].empty()) invalid("the runtime spec names no args");

  UniqueFd rootFd;
  if (options.role != ProcessRole::agent) {
    try {
      rootFd = openDirectory(options.root);
    } catch (const std::system_error& e) {
      fail(Code::notFound, "container root " + options.root + " not found: " + e.code().message());
    }
  } else if (::access("/etc/passwd", R_OK) == 0) {
    rootFd = openDirectory("/");
  }
  prepareProcess(process, options, rootFd.get());
  if (options.role == ProcessRole::containerInit) prepareContainer(spec, options);
  if (options.role != ProcessRole::agent && options.seccomp) {
    child.seccomp = SeccompFilter::defaultFilter().program();
  }
}

void ProcessPlan::prepareProcess(const oci::Process& process, const PlanOptions& options,
                                 int rootFd) {
  for (const auto& arg : process.args) argv_.push_back(const_cast<char*>(keep(arg)));
  argv_.push_back(nullptr);

  const ResolvedUser user = resolveUser(process.user, rootFd);
  child.uid = user.uid;
  child.gid = user.gid;
  groups_ = user.groups;
  child.groups = groups_.data();
  child.groupCount = groups_.size();
  // The agent itself runs with umask 0; a process gets the usual 022 unless the spec says.
  child.umask = process.user.umask ? static_cast<int>(*process.user.umask & 07777) : 022;

  bool hasHome = false;
  for (const auto& entry : process.env) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) invalid("invalid env entry '" + entry.substr(0, 64) + "'");
    const char* kept = keep(entry);
    envp_.push_back(const_cast<char*>(kept));
    if (entry.compare(0, 5, "PATH=") == 0) child.searchPath = kept + 5;
    if (entry.compare(0, 5, "HOME=") == 0) hasHome = true;
  }
  if (!hasHome) envp_.push_back(const_cast<char*>(keep("HOME=" + user.home)));
  envp_.push_back(nullptr);
  child.argv = argv_.data();
  child.envp = envp_.data();

  if (process.cwd.empty()) {
    child.cwd = "/";
  } else {
    child.cwd = keep("/" + normalizeInRoot(process.cwd, "cwd"));
  }

  for (const auto& limit : process.rlimits) {
    bool found = false;
    for (const auto& r : kRlimits) {
      if (limit.type == r.name) {
        rlimits_.push_back({r.resource, static_cast<rlim_t>(limit.soft), static_cast<rlim_t>(limit.hard)});
        rlimitNames_.push_back(limit.type);
        found = true;
      }
    }
    if (!found) invalid("invalid rlimit kind: '" + limit.type + "'");
    if (limit.soft > limit.hard) invalid("rlimit " + limit.type + " has a soft limit above its hard limit");
  }
  child.rlimits = rlimits_.data();
  child.rlimitCount = rlimits_.size();

  if (process.capabilities) {
    const auto& caps = *process.capabilities;
    child.setCapabilities = true;
    child.bounding = capabilityMask(caps.bounding);
    child.effective = capabilityMask(caps.effective);
    child.permitted = capabilityMask(caps.permitted);
    child.inheritable = capabilityMask(caps.inheritable);
    child.ambient = capabilityMask(caps.ambient);
    // The kernel refuses effective or ambient capabilities outside the permitted set.
    child.effective &= child.permitted;
    child.ambient &= child.permitted & child.inheritable;
  }
  child.noNewPrivileges = process.noNewPrivileges;
  if (process.oomScoreAdj) {
    if (*process.oomScoreAdj < -1000 || *process.oomScoreAdj > 1000) invalid("oomScoreAdj out of range");
    child.oomScoreAdj = *process.oomScoreAdj;
  }
  terminal = process.terminal;
  consoleSize = process.consoleSize;
  (void)options;
}

void ProcessPlan::prepareContainer(const oci::Spec& spec, const PlanOptions& options) {
  child.setupRoot = true;
  child.rootfs = keep(options.root);
  child.readonlyRoot = spec.root && spec.root->readonly;
  cloneFlags = CLONE_NEWNS;  // a container always gets a mount namespace: it pivots its root
  if (spec.linux) {
    for (const auto& ns : spec.linux->namespaces) {
      if (!ns.path.empty()) {
        invalid("joining the " + std::string(oci::namespaceTypeName(ns.type)) +
                " namespace at a path is not supported");
      }
      switch (ns.type) {
        case oci::LinuxNamespaceType::pid: cloneFlags |= CLONE_NEWPID; break;
        case oci::LinuxNamespaceType::network: cloneFlags |= CLONE_NEWNET; break;
        case oci::LinuxNamespaceType::uts: cloneFlags |= CLONE_NEWUTS; break;
        case oci::LinuxNamespaceType::mount: break;
        case oci::LinuxNamespaceType::ipc: cloneFlags |= CLONE_NEWIPC; break;
        case oci::LinuxNamespaceType::user: cloneFlags |= CLONE_NEWUSER; break;
        case oci::LinuxNamespaceType::cgroup: child.newCgroupNamespace = true; break;
      }
    }
    const std::string& propagation = spec.linux->rootfsPropagation;
    if (!propagation.empty()) {
      bool found = false;
      for (const auto& p : kPropagations) {
        if (propagation == p.name) {
          child.rootPropagation = p.flags;
          found = true;
        }
      }
      if (!found) invalid("invalid rootfsPropagation '" + propagation + "'");
    }
    for (const auto& path : spec.linux->maskedPaths) {
      masked_.push_back(keep("/" + normalizeInRoot(path, "masked path")));
    }
    for (const auto& path : spec.linux->readonlyPaths) {
      readonly_.push_back(keep("/" + normalizeInRoot(path, "read-only path")));
    }
  }
  if (options.userNamespace) {
    cloneFlags = (cloneFlags | CLONE_NEWUSER) & ~CLONE_NEWNS;
    child.newMountNamespace = true;
    child.rootIdentity = true;
    child.idmappedRoot = true;
  }
  if (spec.linux && spec.linux->sysctl) {
    for (const auto& [key, value] : *spec.linux->sysctl) {
      const std::string path = sysctlPath(key);
      if (!namespacedSysctl(key)) invalid("sysctl " + key + " is not namespaced: it would change the host's kernel");
      if (key.rfind("net.", 0) == 0 && !(cloneFlags & CLONE_NEWNET)) {
        machineSysctls.emplace_back(path, value);
      } else {
        sysctlPaths_.push_back(keep(path));
        sysctlValues_.push_back(keep(value));
      }
    }
  }
  sysctlPaths_.push_back(nullptr);
  child.sysctlPaths = sysctlPaths_.data();
  child.sysctlValues = sysctlValues_.data();
  masked_.push_back(nullptr);
  readonly_.push_back(nullptr);
  child.maskedPaths = masked_.data();
  child.readonlyPaths = readonly_.data();
  if (cloneFlags & CLONE_NEWUTS) {
    const std::string& name = spec.hostname;
    if (name.size() > 64) invalid("hostname '" + name + "' is longer than 64 characters");
    if (!name.empty()) child.hostname = keep(name);
  }

  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) devices_.push_back(node);
  devices_.push_back(nullptr);
  child.deviceNodes = devices_.data();

  const bool inUserNamespace = (cloneFlags & CLONE_NEWUSER) != 0;
  for (const auto& m : spec.mounts) {
    const std::string destination = normalizeInRoot(m.destination, "mount destination");
    // /dev is always a fresh tmpfs with the standard nodes, whatever the spec asks for there.
    if (destination == "dev") continue;
    if (destination.empty()) invalid("a mount over the container root is not supported");
    const MountOptions parsed = parseMountOptions(m.options);
    ChildMount mount;
    mount.destination = keep(destination);
    mount.propagation = parsed.propagation;
    if (m.type == "devtmpfs") {
      invalid("devtmpfs at " + m.destination + " would expose the machine's devices");
    }
    if (m.type == "sysfs" && inUserNamespace) {
      mount.kind = ChildMount::Kind::systemBind;
      mount.attributes = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
    } else if (parsed.bind || m.type == "bind") {
      mount.kind = ChildMount::Kind::bind;
      if (m.source.empty() || m.source[0] != '/') invalid("bind source '" + m.source + "' is not absolute");
      struct stat st;
      if (::stat(m.source.c_str(), &st) != 0) {
        fail(Code::notFound, "bind source '" + m.source + "' not found");
      }
      mount.source = keep(m.source);
      mount.sourceIsFile = !S_ISDIR(st.st_mode);
      mount.recursive = parsed.recursive;
      mount.attributes = parsed.attributes;
      // What lies outside the root is the machine's (shares, the agent binary): shown through the
      // user namespace like the root, so that its owners read as they are and root can write.
      mount.idmapped = options.userNamespace && !insideRoot(m.source, options.root);
      if (mount.idmapped) {
        // The child sees only what is planned before it is cloned: it binds the staged mount.
        if (stagingFolder.empty()) {
          stagingFolder = options.root.substr(0, options.root.find_last_of('/')) + "/binds";
        }
        StagedBind staged{mounts_.size(), m.source,
                          stagingFolder + "/" + std::to_string(mounts_.size())};
        mount.source = keep(staged.target);
        stagedBinds.push_back(std::move(staged));
      }
    } else {
      mount.kind = ChildMount::Kind::mount;
      mount.source = keep(m.source.empty() ? m.type : m.source);
      mount.type = keep(m.type);
      mount.flags = parsed.flags;
      if (m.type == "sysfs") mount.flags |= MS_RDONLY;
      mount.data = parsed.data.empty() ? nullptr : keep(parsed.data);
    }
    mounts_.push_back(mount);
    mountNames_.push_back(m.type + " at " + m.destination);
  }
  child.mounts = mounts_.data();
  child.mountCount = mounts_.size();
}

std::string ProcessPlan::describe(ChildStep step, int index) const {
  std::string text = childStepName(step);
  const auto at = [](const auto& list, int i) -> std::string {
    return i >= 0 && static_cast<std::size_t>(i) < list.size() ? std::string(" ") + list[static_cast<std::size_t>(i)] : std::string();
  };
  switch (step) {
    case ChildStep::mount:
    case ChildStep::mountAttributes: text += at(mountNames_, index); break;
    case ChildStep::sysctl: text += at(sysctlPaths_, index); break;
    case ChildStep::maskedPath: text += at(masked_, index); break;
    case ChildStep::readonlyPath: text += at(readonly_, index); break;
    case ChildStep::rlimit: text += at(rlimitNames_, index); break;
    case ChildStep::lookup:
    case ChildStep::exec: text += std::string(" ") + argv_[0]; break;
    case ChildStep::cwd: text += std::string(" ") + child.cwd; break;
    default: break;
  }
  return text;
}

}  // namespace boxhaven::vevader
