#include "guest/vevader/ProcessManager.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "BoxhavenOCI/runtime/Spec.h"
#include "guest/vevader/Cgroups.h"
#include "guest/vevader/Errors.h"
#include "guest/vevader/ProcessPlan.h"
#include "guest/vevader/SafePath.h"
#include "guest/vevader/Spawner.h"
#include "guest/vevader/StreamRelays.h"

namespace boxhaven::vevader {

using Code = BoxhavenError::Code;

namespace {

// Host ids of container user namespaces: a 65536-wide range per container, far above the ids a
// machine's own files and users have.
constexpr std::uint32_t kIdBase = 1u << 30;
constexpr std::uint32_t kIdRange = 65536;
// Where the guest ends of sockets relayed into containers are served.
constexpr std::string_view kRelaySocketFolder = "/run/sockets/";
constexpr std::uint32_t kSlots = 16384;
constexpr auto kChildTimeout = std::chrono::seconds(30);

void writeFile(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) throwSystemError("open", path);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throwSystemError("write", path);
  }
}

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Waits for the child's report; false on end of file (the child exec'd or died).
bool readReport(int fd, ChildReport& report, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) fail(Code::timeout, "the new process did not report within " +
                                       std::to_string(timeout.count() / 1000) + "s");
  if (rc < 0) throwSystemError("poll", "sync socket");
  ssize_t n;
  do {
    n = ::recv(fd, &report, sizeof(report), 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return false;
  if (n != static_cast<ssize_t>(sizeof(report))) {
    fail(Code::internalError, "short report from the new process");
  }
  return true;
}

// Binds from outside a container's root, prepared by the agent for the container's first
// process: each an idmapped clone of its source with the bind's attributes, attached in the
// machine's namespace under the container's folder until the child has copied them.
//
// They are attached rather than handed over as detached trees because a mount namespace copied
// into a less privileged user namespace locks the flags of every mount it copies: a read-only
// share stays read-only even for a container root holding CAP_SYS_ADMIN. A detached tree moved in
// by the child would carry no such lock and could be remounted read-write.
class StagedBinds {
 public:
  StagedBinds() = default;
  StagedBinds(const StagedBinds&) = delete;
  StagedBinds& operator=(const StagedBinds&) = delete;
  ~StagedBinds() { clear(); }

  /// Stages every bind of `plan.stagedBinds`. Throws std::system_error naming the source.
  void stage(const ProcessPlan& plan, int usernsFd) {
    for (const auto& staged : plan.stagedBinds) {
      const ChildMount& m = plan.child.mounts[staged.index];
      if (folder_.empty()) {
        folder_ = plan.stagingFolder;
        // Searchable by the child, which resolves its staged binds as root of its own namespace.
        if (::mkdir(folder_.c_str(), 0711) != 0 && errno != EEXIST)
          throwSystemError("mkdir", folder_);
      }
      const std::string& source = staged.source;
      const std::string& target = staged.target;
      const int recursive = m.recursive ? AT_RECURSIVE : 0;
      UniqueFd tree(
          ::open_tree(AT_FDCWD, source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | recursive));
      if (!tree) throwSystemError("open_tree", source);
      mount_attr attr{};
      attr.attr_set = MOUNT_ATTR_IDMAP | m.attributes;
      attr.userns_fd = static_cast<std::uint64_t>(usernsFd);
      // An atime mode replaces the current one rather than adding to it.
      if (m.attributes & MOUNT_ATTR__ATIME) attr.attr_clr = MOUNT_ATTR__ATIME;
      if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH | recursive, &attr, sizeof(attr)) != 0) {
        // A file system that cannot be idmapped (EINVAL) is bound as it is: its files show as
        // the overflow ids, readable as their mode allows, as without a user namespace map.
        if (errno != EINVAL) throwSystemError("mount_setattr", source + " idmap");
        attr.attr_set = m.attributes;
        attr.userns_fd = 0;
        if (attr.attr_set != 0 &&
            ::mount_setattr(tree.get(), "", AT_EMPTY_PATH | recursive, &attr, sizeof(attr)) != 0) {
          throwSystemError("mount_setattr", source);
        }
      }
      if (m.sourceIsFile) {
        UniqueFd file(::open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!file) throwSystemError("open", target);
      } else if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
        throwSystemError("mkdir", target);
      }
      targets_.push_back(target);
      if (::move_mount(tree.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        throwSystemError("move_mount", source + " to " + target);
      }
      mounted_.push_back(target);
    }
  }

  /// Detaches and removes what was staged; nothing it meets stops it.
  void clear() noexcept {
    for (const auto& target : mounted_) ::umount2(target.c_str(), MNT_DETACH);
    mounted_.clear();
    for (const auto& target : targets_) {
      if (::unlink(target.c_str()) != 0) ::rmdir(target.c_str());
    }
    targets_.clear();
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    folder_.clear();
  }

 private:
  std::string folder_;
  std::vector<std::string> targets_;  // made (file or folder)
  std::vector<std::string> mounted_;  // with the staged mount on them
};

}  // namespace

// One container: its first process's namespaces, cgroup and user id range.
struct Container {
  std::string id;
  pid_t initPid = -1;
  int initPidfd = -1;   // owned by the init's ManagedProcess
  int joinFlags = 0;    // namespaces a further process enters (CLONE_NEWPID is entered separately)
  bool pidNamespace = false;
  ContainerCgroup cgroup;
  std::optional<std::uint32_t> slot;
  bool running = false;  // guarded by the manager's mutex
  std::unique_ptr<Spawner> spawner;  // made with the first further process
  std::mutex spawnerMutex;           // guards making `spawner`
};

struct ManagedProcess {
  std::string id;
  std::optional<std::string> containerID;
  std::shared_ptr<Container> ownContainer;  // set for a container's first process
  std::shared_ptr<Container> container;     // the container the process runs in, if any

  // All guarded by `mutex`, which is never held across a wait for the process.
  std::mutex mutex;
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd sync;
  bool started = false;
  std::string planDescription;  // for an exec failure reported after start
  bool terminal = false;
  UniqueFd ptyMaster;
  UniqueFd stdinSocket;
  UniqueFd stdinPipe;      // the write end the relay feeds (no terminal)
  UniqueFd stdoutSocket;   // kept only with a terminal: the relay writes the terminal's output
  UniqueFd closeStdinEvent;
  UniqueFd stopEvent;  // ends the relays when the process is deleted
  bool stdinClosed = false;
  std::thread inputRelay;
  std::thread outputRelay;
};

ProcessManager::ProcessManager(const Transport& transport, Reaper& reaper, bool safeForm)
    : transport_(transport), reaper_(reaper), safeForm_(safeForm) {
  devNull_.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull_) throwSystemError("open", "/dev/null");
  ownPidNamespace_.reset(::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
  if (!ownPidNamespace_) throwSystemError("open", "/proc/self/ns/pid");
}

ProcessManager::~ProcessManager() {
  std::vector<Key> keys;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, process] : processes_) {
      if (process) keys.push_back(key);
    }
  }
  for (const auto& [container, id] : keys) {
    try {
      remove(id, container.empty() ? std::nullopt : std::optional(container));
    } catch (...) {
    }
  }
}

std::shared_ptr<ManagedProcess> ProcessManager::find(const std::string& id,
                                                     const std::optional<std::string>& containerID) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(Key{containerID.value_or(""), id});
  if (it == processes_.end() || !it->second) {
    if (containerID && !containers_.count(*containerID)) {
      fail(Code::notFound, "container " + *containerID + " not found");
    }
    fail(Code::notFound, "process " + id + " not found" +
                             (containerID ? " in container " + *containerID : std::string()));
  }
  return it->second;
}

void ProcessManager::create(const CreateRequest& request) {
  checkIdentifier(request.id, "process id");
  if (request.containerID) checkIdentifier(*request.containerID, "container id");
  oci::Spec spec;
  try {
    spec = oci::Spec::fromJSON(request.configuration);
  } catch (const BoxhavenError& e) {
    fail(Code::invalidArgument, "invalid runtime spec: " + e.message());
  }
  const ProcessRole role = !request.containerID ? ProcessRole::agent
                           : request.id == *request.containerID ? ProcessRole::containerInit
                                                                : ProcessRole::containerExec;
  const Key key{request.containerID.value_or(""), request.id};

  std::shared_ptr<Container> container;
  {
    std::lock_guard lock(mutex_);
    if (processes_.count(key)) {
      fail(Code::exists, "process " + request.id + " already exists" +
                             (request.containerID ? " in container " + *request.containerID : ""));
    }
    if (role == ProcessRole::containerExec) {
      auto it = containers_.find(*request.containerID);
      if (it == containers_.end()) fail(Code::notFound, "container " + *request.containerID + " not found");
      if (!it->second->running) {
        fail(Code::invalidState, "container " + *request.containerID + " is not running");
      }
      container = it->second;
    }
    processes_[key] = nullptr;
  }
  bool committed = false;
  struct Unreserve {
    ProcessManager& self;
    const Key& key;
    bool& committed;
    ~Unreserve() {
      if (committed) return;
      std::lock_guard lock(self.mutex_);
      self.processes_.erase(key);
    }
  } unreserve{*this, key, committed};

  PlanOptions options;
  options.role = role;
  options.seccomp = safeForm_;
  if (role != ProcessRole::agent) {
    options.root = containerRoot(*request.containerID);
    options.userNamespace = safeForm_;
  }
  if (role == ProcessRole::containerInit && spec.root && !spec.root->path.empty() &&
      normalizeInRoot(spec.root->path, "root path") != normalizeInRoot(options.root, "root path")) {
    fail(Code::invalidArgument,
         "root path " + spec.root->path + " is not the container root " + options.root);
  }
  ProcessPlan plan(spec, options);
  if (plan.terminal && request.stderrPort) {
    fail(Code::invalidArgument, "stderr should not be configured with terminal=true");
  }

  auto process = std::make_shared<ManagedProcess>();
  process->id = request.id;
  process->containerID = request.containerID;
  process->container = container;
  process->terminal = plan.terminal;

  // Streams first: a port nobody listens on fails the creation before anything runs.
  UniqueFd stdinSocket, stdoutSocket, stderrSocket;
  if (request.stdinPort) stdinSocket = transport_.dial(*request.stdinPort);
  if (request.stdoutPort) stdoutSocket = transport_.dial(*request.stdoutPort);
  if (request.stderrPort) stderrSocket = transport_.dial(*request.stderrPort);

  UniqueFd childStdin, ttySlave;
  if (plan.terminal) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) throwSystemError("posix_openpt", "/dev/ptmx");
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
      throwSystemError("unlockpt", "/dev/ptmx");
    }
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof(name)) != 0) throwSystemError("ptsname", "/dev/ptmx");
    ttySlave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!ttySlave) throwSystemError("open", name);
    if (plan.consoleSize) {
      winsize size{};
      size.ws_row = static_cast<unsigned short>(plan.consoleSize->height);
      size.ws_col = static_cast<unsigned short>(plan.consoleSize->width);
      ::ioctl(master.get(), TIOCSWINSZ, &size);
    }
    process->ptyMaster = std::move(master);
    plan.child.terminal = true;
    plan.child.ttyFd = ttySlave.get();
  } else {
    if (stdinSocket) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throwSystemError("pipe2", "stdin");
      childStdin.reset(fds[0]);
      process->stdinPipe.reset(fds[1]);
    }
    plan.child.stdinFd = childStdin.get();
    plan.child.stdoutFd = stdoutSocket.get();
    plan.child.stderrFd = stderrSocket.get();
  }
  plan.child.devNullFd = devNull_.get();
  process->stdinSocket = std::move(stdinSocket);
  if (plan.terminal) process->stdoutSocket = std::move(stdoutSocket);
  process->closeStdinEvent.reset(::eventfd(0, EFD_CLOEXEC));
  process->stopEvent.reset(::eventfd(0, EFD_CLOEXEC));
  if (!process->closeStdinEvent || !process->stopEvent) throwSystemError("eventfd", "stdin");

  if (role == ProcessRole::containerInit) {
    auto own = std::make_shared<Container>();
    own->id = *request.containerID;
    std::string cgroupsPath = "/container/" + own->id;
    const oci::LinuxResources* resources = nullptr;
    if (spec.linux) {
      if (!spec.linux->cgroupsPath.empty()) cgroupsPath = spec.linux->cgroupsPath;
      if (spec.linux->resources) resources = &*spec.linux->resources;
    }
    if (safeForm_) {
      std::lock_guard lock(mutex_);
      for (std::uint32_t s = 0; s < kSlots; ++s) {
        if (!usedSlots_.count(s)) {
          own->slot = s;
          usedSlots_.insert(s);
          break;
        }
      }
      if (!own->slot) fail(Code::internalError, "no user id range left for a container");
    }
    struct ReleaseSlot {
      ProcessManager& self;
      Container& c;
      bool& committed;
      ~ReleaseSlot() {
        if (committed || !c.slot) return;
        std::lock_guard lock(self.mutex_);
        self.usedSlots_.erase(*c.slot);
      }
    } releaseSlot{*this, *own, committed};
    own->cgroup = ContainerCgroup::create("/sys/fs/cgroup", cgroupsPath, resources);
    try {
      own->joinFlags = CLONE_NEWNS | (plan.cloneFlags & (CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET |
                                                          CLONE_NEWUSER)) |
                       (plan.child.newCgroupNamespace ? CLONE_NEWCGROUP : 0);
      own->pidNamespace = (plan.cloneFlags & CLONE_NEWPID) != 0;
      process->ownContainer = own;
      spawn(*process, plan, own.get(), false);
      // Parameters of the machine's network namespace, which the container shares; set while its
      // first process waits to start.
      for (const auto& [path, value] : plan.machineSysctls) writeFile(path, value);
    } catch (...) {
      if (process->pidfd) {
        pidfdSignal(process->pidfd.get(), SIGKILL);
        reaper_.wait(process->pid, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        reaper_.forget(process->pid);
      }
      own->cgroup.remove();
      throw;
    }
    own->initPid = process->pid;
    own->initPidfd = process->pidfd.get();
    std::lock_guard lock(mutex_);
    containers_[own->id] = own;
    processes_[key] = process;
    committed = true;
    return;
  }
  if (role == ProcessRole::containerExec) {
    plan.child.join = true;
    plan.child.joinPidfd = container->initPidfd;
    plan.child.joinFlags = container->joinFlags;
  }
  spawn(*process, plan, container.get(), role == ProcessRole::containerExec);
  std::lock_guard lock(mutex_);
  processes_[key] = process;
  committed = true;
}

void ProcessManager::spawn(ManagedProcess& process, ProcessPlan& plan, Container* container,
                           bool joining) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    throwSystemError("socketpair", "sync");
  }
  UniqueFd parentEnd(pair[0]);
  UniqueFd childEnd(pair[1]);
  plan.child.syncFd = childEnd.get();

  const int flags = joining ? 0 : (container ? plan.cloneFlags : 0);
  int pidfd = -1;
  int spawnError = 0;
  Spawner* spawner = nullptr;
  if (joining) {
    std::lock_guard lock(container->spawnerMutex);
    if (!container->spawner) {
      // The spawner enters the container's PID namespace (for the children it makes) and cgroup
      // once, so a further process needs neither a namespace switch nor a cgroup move.
      container->spawner = std::make_unique<Spawner>([container] {
        if (container->pidNamespace && ::setns(container->initPidfd, CLONE_NEWPID) != 0) return false;
        try {
          return container->cgroup.addCurrentThread();
        } catch (const std::system_error&) {
          return false;
        }
      });
    }
    spawner = container->spawner.get();
  }
  const bool bornInPlace = spawner && spawner->placed();

  // Runs on the calling thread or on the container's spawner; `enterPidNamespace` switches the
  // calling thread into the container's PID namespace for this clone only (entering a PID
  // namespace affects the children made afterwards).
  const auto cloneChild = [&](bool enterPidNamespace) -> pid_t {
    if (enterPidNamespace && ::setns(container->initPidfd, CLONE_NEWPID) != 0) {
      spawnError = errno;
      return -1;
    }
    clone_args args{};
    args.flags = static_cast<std::uint64_t>(flags) | CLONE_PIDFD;
    args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    long rc = ::syscall(SYS_clone3, &args, sizeof(args));
    if (rc < 0 && errno == ENOSYS) {
      rc = ::syscall(SYS_clone, static_cast<unsigned long>(flags) | SIGCHLD, nullptr, nullptr,
                     nullptr, nullptr);
      if (rc > 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, rc, 0));
    }
    if (rc == 0) runChild(plan.child);
    spawnError = errno;
    if (enterPidNamespace) {
      // Going back to our own namespace always works: it is this process's active one.
      ::setns(ownPidNamespace_.get(), CLONE_NEWPID);
    }
    return static_cast<pid_t>(rc);
  };
  const pid_t pid = reaper_.spawnWatched([&]() -> pid_t {
    if (bornInPlace) {
      pid_t result = -1;
      spawner->run([&] { result = cloneChild(false); });
      return result;
    }
    return cloneChild(joining && container->pidNamespace);
  });
  if (pid < 0) throwSystemError(spawnError, "clone", process.id);
  childEnd.reset();
  process.pid = pid;
  process.pidfd.reset(pidfd);

  StagedBinds staged;
  try {
    UniqueFd tree;
    if (container && !joining) {
      if (plan.cloneFlags & CLONE_NEWUSER) {
        const std::uint32_t host = kIdBase + container->slot.value_or(0) * kIdRange;
        const std::string map = "0 " + std::to_string(host) + " " + std::to_string(kIdRange) + "\n";
        writeFile("/proc/" + std::to_string(pid) + "/uid_map", map);
        writeFile("/proc/" + std::to_string(pid) + "/gid_map", map);
        // The sockets this agent serves for the container's relays belong to the machine's root;
        // they go to the container's root, so that their permission bits mean inside what they
        // mean in a machine of the container's own.
        for (std::size_t i = 0; i < plan.child.mountCount; ++i) {
          const ChildMount& m = plan.child.mounts[i];
          if (m.kind != ChildMount::Kind::bind || !m.source) continue;
          if (!std::string_view(m.source).starts_with(kRelaySocketFolder)) continue;
          struct stat st;
          if (::lstat(m.source, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0) {
            if (::lchown(m.source, host, host) != 0) throwSystemError("chown", m.source);
          }
        }
      }
      container->cgroup.addProcess(pid);
      if (plan.child.idmappedRoot) {
        // The root is shown to the container through its user namespace: files owned by 0 on
        // disk are root's inside, while the process holds no capability over the machine's files.
        tree.reset(::open_tree(AT_FDCWD, plan.child.rootfs, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        if (!tree) throwSystemError("open_tree", plan.child.rootfs);
        UniqueFd userns(::open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(),
                               O_RDONLY | O_CLOEXEC));
        if (!userns) throwSystemError("open", "/proc/" + std::to_string(pid) + "/ns/user");
        mount_attr attr{};
        attr.attr_set = MOUNT_ATTR_IDMAP;
        attr.userns_fd = static_cast<std::uint64_t>(userns.get());
        if (::mount_setattr(tree.get(), "", AT_EMPTY_PATH, &attr, sizeof(attr)) != 0) {
          throwSystemError("mount_setattr", std::string(plan.child.rootfs) + " idmap");
        }
        staged.stage(plan, userns.get());
      }
    } else if (container && joining && !bornInPlace) {
      container->cgroup.addProcess(pid);
    }

    char message = kSetupMessage;
    iovec iov{&message, 1};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (tree) {
      header.msg_control = control;
      header.msg_controllen = sizeof(control);
      cmsghdr* cm = CMSG_FIRSTHDR(&header);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      const int fd = tree.get();
      std::memcpy(CMSG_DATA(cm), &fd, sizeof(int));
    }
    if (::sendmsg(parentEnd.get(), &header, MSG_NOSIGNAL) != 1) throwSystemError("sendmsg", "sync");
    tree.reset();

    ChildReport report;
    const bool reported = readReport(parentEnd.get(), report, kChildTimeout);
    // The child has its copies of the staged binds (or failed): the machine's go.
    staged.clear();
    if (!reported) {
      fail(Code::internalError, "process " + process.id + " ended during its setup");
    }
    if (report.kind != ChildReport::kReady) {
      const auto step = static_cast<ChildStep>(report.step);
      const Code code = (report.error == ENOENT && (step == ChildStep::lookup || step == ChildStep::cwd))
                            ? Code::notFound
                            : Code::internalError;
      fail(code, "failed to create process " + process.id + ": " + plan.describe(step, report.index) +
                     ": " + std::strerror(report.error));
    }
  } catch (...) {
    pidfdSignal(process.pidfd.get(), SIGKILL);
    reaper_.wait(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    reaper_.forget(pid);
    throw;
  }
  process.sync = std::move(parentEnd);
  process.planDescription = plan.describe(ChildStep::exec, -1);
}

pid_t ProcessManager::start(const std::string& id, const std::optional<std::string>& containerID) {
  auto process = find(id, containerID);
  std::lock_guard lock(process->mutex);
  if (process->started) fail(Code::invalidState, "process " + id + " has already been started");
  const char message = kStartMessage;
  if (::send(process->sync.get(), &message, 1, MSG_NOSIGNAL) != 1) {
    throwSystemError("send", "start of process " + id);
  }
  ChildReport report;
  const bool failed = readReport(process->sync.get(), report, kChildTimeout);
  process->sync.reset();
  process->started = true;
  if (failed) {
    fail(report.error == ENOENT ? Code::notFound : Code::internalError,
         "failed to start process " + id + ": " + process->planDescription + ": " +
             std::strerror(report.error));
  }
  if (process->ptyMaster) {
    const int master = process->ptyMaster.get();
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    if (process->stdinSocket) {
      process->inputRelay = std::thread(relayInput, process->stdinSocket.get(), master,
                                        process->closeStdinEvent.get(), process->stopEvent.get(),
                                        true, UniqueFd());
    }
    if (process->stdoutSocket) {
      const int out = process->stdoutSocket.get();
      ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);
      process->outputRelay = std::thread(relayOutput, master, process->stdoutSocket.get(),
                                         process->stopEvent.get());
    }
  } else if (process->stdinSocket && process->stdinPipe) {
    const int target = process->stdinPipe.get();
    ::fcntl(target, F_SETFL, ::fcntl(target, F_GETFL) | O_NONBLOCK);
    process->inputRelay = std::thread(relayInput, process->stdinSocket.get(), target,
                                      process->closeStdinEvent.get(), process->stopEvent.get(),
                                      false, std::move(process->stdinPipe));
  }
  if (process->ownContainer) {
    std::lock_guard managerLock(mutex_);
    process->ownContainer->running = true;
  }
  return process->pid;
}

ExitRecord ProcessManager::wait(const std::string& id, const std::optional<std::string>& containerID,
                                const std::function<bool()>& cancelled) {
  auto process = find(id, containerID);
  const pid_t pid = process->pid;
  for (;;) {
    if (auto exit = reaper_.wait(pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
      if (process->ownContainer) {
        std::lock_guard lock(mutex_);
        process->ownContainer->running = false;
      }
      return *exit;
    }
    if (!reaper_.watched(pid)) fail(Code::notFound, "process " + id + " was deleted while waited for");
    if (cancelled && cancelled()) fail(Code::cancelled, "wait for process " + id + " was cancelled");
  }
}

void ProcessManager::signal(const std::string& id, const std::optional<std::string>& containerID,
                            int sig) {
  if (sig < 0 || sig >= NSIG) fail(Code::invalidArgument, "invalid signal " + std::to_string(sig));
  auto process = find(id, containerID);
  std::lock_guard lock(process->mutex);
  if (reaper_.poll(process->pid)) return;
  // The pidfd names this process even if its pid were reused.
  if (pidfdSignal(process->pidfd.get(), sig) != 0 && errno != ESRCH) {
    throwSystemError("pidfd_send_signal", id + " " + std::to_string(sig));
  }
}

void ProcessManager::resize(const std::string& id, const std::optional<std::string>& containerID,
                            std::uint32_t rows, std::uint32_t columns) {
  auto process = find(id, containerID);
  std::lock_guard lock(process->mutex);
  if (!process->ptyMaster) fail(Code::invalidState, "process " + id + " has no terminal");
  if (rows > 0xffff || columns > 0xffff) fail(Code::invalidArgument, "terminal size out of range");
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  if (::ioctl(process->ptyMaster.get(), TIOCSWINSZ, &size) != 0) throwSystemError("ioctl", "TIOCSWINSZ");
}

void ProcessManager::closeStdin(const std::string& id, const std::optional<std::string>& containerID) {
  auto process = find(id, containerID);
  std::lock_guard lock(process->mutex);
  if (process->stdinClosed) return;
  process->stdinClosed = true;
  if (!process->started) {
    // No relay runs yet: close the input as soon as it would start.
    process->stdinPipe.reset();
  }
  const std::uint64_t one = 1;
  (void)!::write(process->closeStdinEvent.get(), &one, sizeof(one));
}

void ProcessManager::remove(const std::string& id, const std::optional<std::string>& containerID) {
  std::shared_ptr<ManagedProcess> process;
  {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(Key{containerID.value_or(""), id});
    if (it == processes_.end() || !it->second) {
      if (containerID && !containers_.count(*containerID)) {
        fail(Code::notFound, "container " + *containerID + " not found");
      }
      fail(Code::notFound, "process " + id + " not found");
    }
    process = std::move(it->second);
    processes_.erase(it);
    if (process->ownContainer) containers_.erase(process->ownContainer->id);
  }
  std::lock_guard lock(process->mutex);
  if (!reaper_.poll(process->pid)) {
    pidfdSignal(process->pidfd.get(), SIGKILL);
    reaper_.wait(process->pid, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  reaper_.forget(process->pid);
  process->sync.reset();
  const std::uint64_t one = 1;
  (void)!::write(process->stopEvent.get(), &one, sizeof(one));
  if (process->inputRelay.joinable()) process->inputRelay.join();
  if (process->outputRelay.joinable()) process->outputRelay.join();
  if (process->ownContainer) {
    {
      // The spawner thread sits in the cgroup: it must be gone before the cgroup can go.
      std::lock_guard spawnerLock(process->ownContainer->spawnerMutex);
      process->ownContainer->spawner.reset();
    }
    process->ownContainer->cgroup.remove();
    if (process->ownContainer->slot) {
      std::lock_guard managerLock(mutex_);
      usedSlots_.erase(*process->ownContainer->slot);
    }
  }
}

}  // namespace boxhaven::vevader
