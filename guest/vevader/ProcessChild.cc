// The child side of process creation: runs after clone and before exec, so it allocates nothing,
// throws nothing, and reports the failing step and errno on the sync socket.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "guest/vevader/ChildPlan.h"

namespace boxhaven::vevader {

const char* childStepName(ChildStep step) noexcept {
  switch (step) {
    case ChildStep::sync: return "sync with the agent";
    case ChildStep::signals: return "reset signals";
    case ChildStep::joinNamespaces: return "join the container's namespaces";
    case ChildStep::rootIdentity: return "become root of the user namespace";
    case ChildStep::cgroupNamespace: return "cgroup namespace";
    case ChildStep::mountNamespace: return "mount namespace";
    case ChildStep::propagation: return "mount propagation";
    case ChildStep::rootfs: return "root filesystem";
    case ChildStep::devices: return "/dev";
    case ChildStep::mount: return "mount";
    case ChildStep::mountAttributes: return "mount attributes";
    case ChildStep::readonlyRoot: return "read-only root";
    case ChildStep::pivotRoot: return "pivot_root";
    case ChildStep::sysctl: return "sysctl";
    case ChildStep::maskedPath: return "masked path";
    case ChildStep::readonlyPath: return "read-only path";
    case ChildStep::hostname: return "hostname";
    case ChildStep::oomScore: return "oom score";
    case ChildStep::stdio: return "standard streams";
    case ChildStep::terminal: return "terminal";
    case ChildStep::rlimit: return "rlimit";
    case ChildStep::boundingSet: return "capability bounding set";
    case ChildStep::seccomp: return "seccomp filter";
    case ChildStep::groups: return "additional groups";
    case ChildStep::gid: return "gid";
    case ChildStep::uid: return "uid";
    case ChildStep::capabilities: return "capabilities";
    case ChildStep::ambientCapabilities: return "ambient capabilities";
    case ChildStep::noNewPrivileges: return "no_new_privs";
    case ChildStep::cwd: return "working directory";
    case ChildStep::lookup: return "executable lookup";
    case ChildStep::exec: return "exec";
  }
  return "setup";
}

namespace {

constexpr std::size_t kPathMax = 4096;

struct Child {
  const ChildPlan& plan;

  [[noreturn]] void die(ChildStep step, int error, int index = -1) const noexcept {
    ChildReport report;
    report.kind = ChildReport::kFailed;
    report.step = static_cast<std::int32_t>(step);
    report.error = error;
    report.index = index;
    (void)!::write(plan.syncFd, &report, sizeof(report));
    ::_exit(127);
  }
  void check(bool ok, ChildStep step, int index = -1) const noexcept {
    if (!ok) die(step, errno, index);
  }
};

// Bounded string building: "a" + "b" into `out`; false when it does not fit.
bool append(char* out, std::size_t& length, const char* text) noexcept {
  const std::size_t n = std::strlen(text);
  if (length + n + 1 > kPathMax) return false;
  std::memcpy(out + length, text, n + 1);
  length += n;
  return true;
}

void formatInt(char* out, int value) noexcept {
  char digits[16];
  int n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

// "/proc/self/fd/<fd>", the path through which mount(2) reaches what `fd` opened.
void fdPath(char* out, int fd) noexcept {
  std::memcpy(out, "/proc/self/fd/", 15);
  formatInt(out + 14, fd);
}

int openat2InRoot(int rootFd, const char* relative, int flags, mode_t mode) noexcept {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, rootFd, relative, &how, sizeof(how)));
}

// Opens `relative` below `rootFd` (O_PATH), creating what is missing: folders, and the last
// component as an empty file when `asFile`. Links are resolved inside the root only.
int makeInRoot(int rootFd, const char* relative, bool asFile) noexcept {
  char prefix[kPathMax];
  const std::size_t total = std::strlen(relative);
  if (total + 1 > kPathMax) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::size_t end = 0;
  while (end < total) {
    std::size_t next = end;
    while (next < total && relative[next] != '/') ++next;
    std::memcpy(prefix, relative, next);
    prefix[next] = '\0';
    const bool last = next >= total;
    int fd = openat2InRoot(rootFd, prefix, O_PATH, 0);
    if (fd < 0 && errno == ENOENT) {
      // Create the component inside its (already resolved) parent.
      std::size_t slash = next;
      while (slash > 0 && prefix[slash - 1] != '/') --slash;
      int parent;
      if (slash == 0) {
        parent = openat2InRoot(rootFd, ".", O_PATH | O_DIRECTORY, 0);
      } else {
        prefix[slash - 1] = '\0';
        parent = openat2InRoot(rootFd, prefix, O_PATH | O_DIRECTORY, 0);
        prefix[slash - 1] = '/';
      }
      if (parent < 0) return -1;
      int rc;
      if (last && asFile) {
        rc = ::openat(parent, prefix + slash, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (rc >= 0) ::close(rc);
        rc = rc >= 0 ? 0 : -1;
      } else {
        rc = ::mkdirat(parent, prefix + slash, 0755);
      }
      const int saved = errno;
      ::close(parent);
      if (rc != 0 && saved != EEXIST) {
        errno = saved;
        return -1;
      }
      fd = openat2InRoot(rootFd, prefix, O_PATH, 0);
    }
    if (fd < 0) return -1;
    if (last) return fd;
    ::close(fd);
    end = next + 1;
  }
  return openat2InRoot(rootFd, ".", O_PATH, 0);
}

// Applies mount attributes to the mount now at `relative` (re-resolved, so the new mount is seen).
int setAttributes(int rootFd, const char* relative, std::uint64_t set, bool recursive) noexcept {
  const int fd = openat2InRoot(rootFd, relative, O_PATH, 0);
  if (fd < 0) return -1;
  mount_attr attr{};
  attr.attr_set = set;
  const int rc = ::mount_setattr(fd, "", AT_EMPTY_PATH | (recursive ? AT_RECURSIVE : 0), &attr,
                                 sizeof(attr));
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

void setupDevices(const Child& c, int rootFd) noexcept {
  char target[kPathMax];
  int devFd = makeInRoot(rootFd, "dev", false);
  c.check(devFd >= 0, ChildStep::devices);
  fdPath(target, devFd);
  c.check(::mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NOEXEC | MS_STRICTATIME,
                  "mode=755,size=65536k") == 0,
          ChildStep::devices);
  ::close(devFd);
  devFd = openat2InRoot(rootFd, "dev", O_PATH | O_DIRECTORY, 0);
  c.check(devFd >= 0, ChildStep::devices);
  for (const char* const* node = c.plan.deviceNodes; node && *node; ++node) {
    const int fd = ::openat(devFd, *node, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    c.check(fd >= 0, ChildStep::devices);
    char source[64];
    std::size_t length = 0;
    source[0] = '\0';
    // Node names are short and fixed; the machine's node is bound over the empty file.
    if (std::strlen(*node) + 6 > sizeof(source)) c.die(ChildStep::devices, ENAMETOOLONG);
    std::memcpy(source, "/dev/", 6);
    length = 5;
    std::memcpy(source + length, *node, std::strlen(*node) + 1);
    fdPath(target, fd);
    c.check(::mount(source, target, nullptr, MS_BIND, nullptr) == 0, ChildStep::devices);
    ::close(fd);
  }
  struct Link {
    const char* name;
    const char* target;
  };
  constexpr Link links[] = {{"ptmx", "pts/ptmx"},
                            {"fd", "/proc/self/fd"},
                            {"stdin", "/proc/self/fd/0"},
                            {"stdout", "/proc/self/fd/1"},
                            {"stderr", "/proc/self/fd/2"}};
  for (const auto& link : links) {
    c.check(::symlinkat(link.target, devFd, link.name) == 0, ChildStep::devices);
  }
  for (const char* dir : {"pts", "shm", "mqueue"}) {
    c.check(::mkdirat(devFd, dir, 0755) == 0, ChildStep::devices);
  }
  ::close(devFd);
}

void setupRoot(const Child& c, int treeFd) noexcept {
  const ChildPlan& p = c.plan;
  c.check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, ChildStep::propagation);
  if (treeFd >= 0) {
    c.check(::move_mount(treeFd, "", AT_FDCWD, p.rootfs, MOVE_MOUNT_F_EMPTY_PATH) == 0,
            ChildStep::rootfs);
    ::close(treeFd);
  } else {
    // pivot_root needs the new root to be a mount point of its own.
    c.check(::mount(p.rootfs, p.rootfs, nullptr, MS_BIND | MS_REC, nullptr) == 0, ChildStep::rootfs);
  }
  const int rootFd = ::open(p.rootfs, O_PATH | O_DIRECTORY | O_CLOEXEC);
  c.check(rootFd >= 0, ChildStep::rootfs);

  setupDevices(c, rootFd);

  char target[kPathMax];
  for (std::size_t i = 0; i < p.mountCount; ++i) {
    const ChildMount& m = p.mounts[i];
    const int index = static_cast<int>(i);
    const int fd = makeInRoot(rootFd, m.destination, m.sourceIsFile);
    c.check(fd >= 0, ChildStep::mount, index);
    fdPath(target, fd);
    switch (m.kind) {
      case ChildMount::Kind::mount:
        c.check(::mount(m.source, target, m.type, m.flags, m.data) == 0, ChildStep::mount, index);
        break;
      case ChildMount::Kind::bind:
        c.check(::mount(m.source, target, nullptr, MS_BIND | (m.recursive ? MS_REC : 0), nullptr) == 0,
                ChildStep::mount, index);
        break;
      case ChildMount::Kind::systemBind:
        c.check(::mount("/sys", target, nullptr, MS_BIND | MS_REC, nullptr) == 0, ChildStep::mount,
                index);
        break;
    }
    ::close(fd);
    // A staged bind carries its attributes already, locked by the namespace copy.
    if (m.attributes != 0 && !m.idmapped) {
      c.check(setAttributes(rootFd, m.destination, m.attributes,
                            m.recursive || m.kind == ChildMount::Kind::systemBind) == 0,
              ChildStep::mountAttributes, index);
    }
    if (m.propagation != 0) {
      const int again = openat2InRoot(rootFd, m.destination, O_PATH, 0);
      c.check(again >= 0, ChildStep::propagation, index);
      fdPath(target, again);
      c.check(::mount(nullptr, target, nullptr, m.propagation, nullptr) == 0, ChildStep::propagation,
              index);
      ::close(again);
    }
  }

  if (p.readonlyRoot) {
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    c.check(::mount_setattr(rootFd, "", AT_EMPTY_PATH, &attr, sizeof(attr)) == 0,
            ChildStep::readonlyRoot);
  }

  // pivot_root(".", ".") stacks the old root under the new one; detaching it leaves only the
  // container's tree in this mount namespace.
  c.check(::fchdir(rootFd) == 0, ChildStep::pivotRoot);
  c.check(::syscall(SYS_pivot_root, ".", ".") == 0, ChildStep::pivotRoot);
  c.check(::umount2(".", MNT_DETACH) == 0, ChildStep::pivotRoot);
  c.check(::chdir("/") == 0, ChildStep::pivotRoot);
  ::close(rootFd);
  if (p.rootPropagation != 0) {
    c.check(::mount(nullptr, "/", nullptr, p.rootPropagation, nullptr) == 0, ChildStep::propagation);
  }

  // Before the read-only paths, which include /proc/sys.
  for (int i = 0; p.sysctlPaths && p.sysctlPaths[i]; ++i) {
    const int fd = ::open(p.sysctlPaths[i], O_WRONLY | O_CLOEXEC);
    c.check(fd >= 0, ChildStep::sysctl, i);
    const std::size_t length = std::strlen(p.sysctlValues[i]);
    c.check(::write(fd, p.sysctlValues[i], length) == static_cast<ssize_t>(length), ChildStep::sysctl, i);
    ::close(fd);
  }
  for (int i = 0; p.maskedPaths && p.maskedPaths[i]; ++i) {
    struct stat st;
    if (::lstat(p.maskedPaths[i], &st) != 0) {
      if (errno == ENOENT) continue;
      c.die(ChildStep::maskedPath, errno, i);
    }
    if (S_ISDIR(st.st_mode)) {
      c.check(::mount("tmpfs", p.maskedPaths[i], "tmpfs", MS_RDONLY, "size=0") == 0,
              ChildStep::maskedPath, i);
    } else {
      c.check(::mount("/dev/null", p.maskedPaths[i], nullptr, MS_BIND, nullptr) == 0,
              ChildStep::maskedPath, i);
    }
  }
  for (int i = 0; p.readonlyPaths && p.readonlyPaths[i]; ++i) {
    if (::mount(p.readonlyPaths[i], p.readonlyPaths[i], nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      if (errno == ENOENT) continue;
      c.die(ChildStep::readonlyPath, errno, i);
    }
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC;
    c.check(::mount_setattr(AT_FDCWD, p.readonlyPaths[i], AT_RECURSIVE, &attr, sizeof(attr)) == 0,
            ChildStep::readonlyPath, i);
  }
}

// Finds argv[0] along the search path, as the target user; `out` receives the path to exec.
bool lookup(const ChildPlan& p, char* out) noexcept {
  const char* name = p.argv[0];
  if (std::strchr(name, '/')) {
    std::size_t length = 0;
    out[0] = '\0';
    return append(out, length, name);
  }
  const char* path = p.searchPath ? p.searchPath : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  int lastError = ENOENT;
  while (true) {
    const char* colon = std::strchr(path, ':');
    const std::size_t dirLength = colon ? static_cast<std::size_t>(colon - path) : std::strlen(path);
    if (dirLength + std::strlen(name) + 2 < kPathMax) {
      std::size_t length = dirLength;
      std::memcpy(out, path, dirLength);
      if (dirLength == 0) out[length++] = '.';
      out[length] = '\0';
      append(out, length, "/");
      append(out, length, name);
      struct stat st;
      if (::stat(out, &st) == 0 && S_ISREG(st.st_mode)) {
        if (::access(out, X_OK) == 0) return true;
        lastError = EACCES;
      }
    }
    if (!colon) break;
    path = colon + 1;
  }
  errno = lastError;
  return false;
}

}  // namespace

void runChild(const ChildPlan& plan) noexcept {
  const Child c{plan};

  // The agent ignores some signals and blocks none, but a child must start with defaults.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t all;
  ::sigemptyset(&all);
  c.check(::sigprocmask(SIG_SETMASK, &all, nullptr) == 0, ChildStep::signals);
  // No parent-death signal: it follows the agent thread that cloned this child, and the service's
  // threads come and go. A child whose agent is gone sees end of file on the sync socket instead.

  // Wait for the agent to finish its part (id maps, cgroup) and take the idmapped root, if any.
  char message = 0;
  int treeFd = -1;
  {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{&message, 1};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    ssize_t n;
    do {
      n = ::recvmsg(plan.syncFd, &header, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || message != kSetupMessage) c.die(ChildStep::sync, n < 0 ? errno : EPIPE);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&header); cm; cm = CMSG_NXTHDR(&header, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&treeFd, CMSG_DATA(cm), sizeof(int));
      }
    }
  }

  if (plan.join) {
    c.check(::setns(plan.joinPidfd, plan.joinFlags) == 0, ChildStep::joinNamespaces);
  }
  if (plan.rootIdentity) {
    // Files made before this would belong to the overflow id (EOVERFLOW).
    c.check(::syscall(SYS_setresgid, 0, 0, 0) == 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0,
            ChildStep::rootIdentity);
  }
  if (plan.newMountNamespace) {
    c.check(::unshare(CLONE_NEWNS) == 0, ChildStep::mountNamespace);
  }
  if (plan.newCgroupNamespace) {
    c.check(::unshare(CLONE_NEWCGROUP) == 0, ChildStep::cgroupNamespace);
  }
  if (plan.setupRoot) setupRoot(c, treeFd);
  if (plan.hostname) {
    c.check(::sethostname(plan.hostname, std::strlen(plan.hostname)) == 0, ChildStep::hostname);
  }
  if (plan.oomScoreAdj != INT_MIN) {
    char value[16];
    formatInt(value + (plan.oomScoreAdj < 0 ? 1 : 0), plan.oomScoreAdj < 0 ? -plan.oomScoreAdj : plan.oomScoreAdj);
    if (plan.oomScoreAdj < 0) value[0] = '-';
    const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    c.check(fd >= 0 && ::write(fd, value, std::strlen(value)) > 0, ChildStep::oomScore);
    ::close(fd);
  }

  // Standard streams.
  if (plan.terminal) {
    c.check(::setsid() >= 0, ChildStep::terminal);
    c.check(::ioctl(plan.ttyFd, TIOCSCTTY, 0) == 0, ChildStep::terminal);
    for (int target = 0; target < 3; ++target) {
      c.check(::dup2(plan.ttyFd, target) == target, ChildStep::stdio);
    }
  } else {
    const int sources[3] = {plan.stdinFd, plan.stdoutFd, plan.stderrFd};
    for (int target = 0; target < 3; ++target) {
      const int source = sources[target] >= 0 ? sources[target] : plan.devNullFd;
      c.check(::dup2(source, target) == target, ChildStep::stdio);
    }
  }

  for (std::size_t i = 0; i < plan.rlimitCount; ++i) {
    rlimit limit{plan.rlimits[i].soft, plan.rlimits[i].hard};
    c.check(::setrlimit(static_cast<__rlimit_resource>(plan.rlimits[i].resource), &limit) == 0,
            ChildStep::rlimit, static_cast<int>(i));
  }
  if (plan.umask >= 0) ::umask(static_cast<mode_t>(plan.umask));

  if (plan.setCapabilities) {
    for (int cap = 0; cap < 64; ++cap) {
      if (plan.bounding & (std::uint64_t{1} << cap)) continue;
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
        c.die(ChildStep::boundingSet, errno, cap);
      }
    }
  }
  // Loaded while the child still holds CAP_SYS_ADMIN, so it works without no_new_privs too.
  if (plan.seccomp) {
    c.check(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, plan.seccomp) == 0, ChildStep::seccomp);
  }

  // The C library's set*id wrappers would try to change the ids of every thread the agent has,
  // which do not exist in this child (and may hold the library's locks): raw system calls only.
  c.check(::syscall(SYS_setgroups, plan.groupCount, plan.groups) == 0, ChildStep::groups);
  c.check(::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0, ChildStep::uid);
  c.check(::syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) == 0, ChildStep::gid);
  c.check(::syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) == 0, ChildStep::uid);
  if (plan.setCapabilities) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    for (int i = 0; i < 2; ++i) {
      data[i].effective = static_cast<std::uint32_t>(plan.effective >> (32 * i));
      data[i].permitted = static_cast<std::uint32_t>(plan.permitted >> (32 * i));
      data[i].inheritable = static_cast<std::uint32_t>(plan.inheritable >> (32 * i));
    }
    c.check(::syscall(SYS_capset, &header, data) == 0, ChildStep::capabilities);
    c.check(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0,
            ChildStep::ambientCapabilities);
    for (int cap = 0; cap < 64; ++cap) {
      if (!(plan.ambient & (std::uint64_t{1} << cap))) continue;
      c.check(::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) == 0,
              ChildStep::ambientCapabilities, cap);
    }
  }
  if (plan.noNewPrivileges) {
    c.check(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0, ChildStep::noNewPrivileges);
  }
  c.check(::chdir(plan.cwd) == 0, ChildStep::cwd);

  char program[kPathMax];
  c.check(lookup(plan, program), ChildStep::lookup);

  // Nothing of the agent's may leak into the program.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  const int sync = plan.syncFd;
  ::fcntl(sync, F_SETFD, FD_CLOEXEC);

  ChildReport ready;
  ready.kind = ChildReport::kReady;
  c.check(::write(sync, &ready, sizeof(ready)) == static_cast<ssize_t>(sizeof(ready)), ChildStep::sync);
  ssize_t n;
  do {
    n = ::read(sync, &message, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || message != kStartMessage) ::_exit(127);
  ::execve(program, plan.argv, plan.envp);
  c.die(ChildStep::exec, errno);
}

}  // namespace boxhaven::vevader
