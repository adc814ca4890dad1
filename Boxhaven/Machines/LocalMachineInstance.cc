#include "Boxhaven/Machines/LocalMachineInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "Boxhaven/Machines/HybridVsock.h"
#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenExtras/AllocatorFactories.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace boxhaven {

namespace {
namespace fs = std::filesystem;
using Code = BoxhavenError::Code;

constexpr std::uint32_t kAgentPort = 1024;
constexpr int kAgentRetries = 200;
constexpr auto kAgentRetryDelay = std::chrono::milliseconds(20);
constexpr auto kTimeSyncInterval = std::chrono::seconds(30);

// The character devices every machine may use: null, zero, full, random, urandom, tty, ptmx and
// the pseudo-terminals of its own devpts.
const std::vector<DeviceRule>& standardDevices() {
  static const std::vector<DeviceRule> rules{
      {'c', 1, 3, true}, {'c', 1, 5, true}, {'c', 1, 7, true}, {'c', 1, 8, true},
      {'c', 1, 9, true}, {'c', 5, 0, true}, {'c', 5, 2, true}, {'c', 136, -1, true},
  };
  return rules;
}

UniqueFd openConsole(const std::optional<BootLog>& bootLog) {
  if (!bootLog) {
    UniqueFd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open(/dev/null)");
    return fd;
  }
  if (const auto* file = std::get_if<BootLog::File>(&bootLog->base)) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (file->append ? O_APPEND : O_TRUNC);
    UniqueFd fd(::open(file->path.c_str(), flags, 0644));
    if (!fd) {
      throw std::system_error(errno, std::generic_category(), "open(" + file->path.string() + ")");
    }
    return fd;
  }
  const auto& handle = std::get<BootLog::FileHandle>(bootLog->base);
  UniqueFd fd(::fcntl(handle.fd->get(), F_DUPFD_CLOEXEC, 3));
  if (!fd) throw std::system_error(errno, std::generic_category(), "dup(boot log)");
  return fd;
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

int waitForExit(int pidfd) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                  WEXITED | __WALL) != 0) {
    if (errno != EINTR) return -1;
  }
  if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
  return info.si_status & 0x7f;  // killed: the signal number is the wait status
}

bool isRefusal(const std::system_error& error) {
  return error.code().value() == ECONNREFUSED || error.code().value() == ENOENT;
}
}  // namespace

const char* stateName(VirtualMachineInstanceState state) noexcept {
  switch (state) {
    case VirtualMachineInstanceState::starting:
      return "starting";
    case VirtualMachineInstanceState::running:
      return "running";
    case VirtualMachineInstanceState::stopped:
      return "stopped";
    case VirtualMachineInstanceState::stopping:
      return "stopping";
    case VirtualMachineInstanceState::unknown:
      return "unknown";
  }
  return "unknown";
}

void VirtualMachineInstance::pause() { throw BoxhavenError(Code::unsupported, "pause"); }
void VirtualMachineInstance::resume() { throw BoxhavenError(Code::unsupported, "resume"); }

BootLog BootLog::file(std::filesystem::path path, bool append) {
  return BootLog{File{std::move(path), append}};
}

BootLog BootLog::fileHandle(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup(boot log)");
  return BootLog{FileHandle{std::make_shared<UniqueFd>(copy)}};
}

struct LocalMachineInstance::Run {
  // Milestones of the start, logged at debug level.
  std::vector<std::pair<const char*, std::chrono::steady_clock::time_point>> milestones;
  void mark(const char* name) { milestones.emplace_back(name, std::chrono::steady_clock::now()); }

  std::vector<LoopDevice> loops;
  std::optional<MachineCgroup> cgroup;
  std::vector<std::unique_ptr<AttachedLink>> links;
  UniqueFd console;
  UniqueFd null;
  LaunchPlan plan;
  MachineSpawner::Stack stack;  // the child's until it execs; the run outlives the child
  pid_t pid = -1;
  UniqueFd pidfd;
  std::thread reaper;
  bool exited = false;  // guarded by the instance's mutex_
  int status = 0;       // guarded by the instance's mutex_
};

LocalMachineInstance::LocalMachineInstance(std::shared_ptr<LocalMachineShared> shared,
                                           LocalMachineConfiguration configuration)
    : shared_(std::move(shared)),
      config_(std::move(configuration)),
      name_([&] {
        std::lock_guard lock(shared_->mutex);
        return "m" + std::to_string(shared_->nextMachine++);
      }()),
      runFolder_(shared_->runRoot / name_),
      lock_(shared_->logger),
      timeSyncer_(shared_->logger) {
  commandLine_ = shared_->kernel.commandLineString(shared_->initialFilesystem);
  auto letters = blockDeviceTagAllocator();
  letters->allocate();  // the init filesystem is always vda
  for (const auto& [id, list] : config_.mountsByID) {
    auto& attached = registry_[id];
    for (const auto& mount : list) {
      AttachedFilesystem filesystem{mount.type, mount.source, mount.destination, mount.options};
      if (mount.isBlock()) {
        if (std::holds_alternative<NetworkBlockDeviceAttachment>(blockAttachment(mount))) {
          throw BoxhavenError(Code::unsupported, "network block device " + mount.source +
                                                     " is not supported by this machine backend");
        }
        filesystem.source = std::string("/dev/vd") + letters->allocate();
      } else if (mount.isShare()) {
        std::error_code error;
        if (!fs::is_directory(mount.source, error)) {
          throw BoxhavenError(Code::notFound, "directory " + mount.source + " does not exist");
        }
        filesystem.source = mount.tagHash();
      }
      attached.push_back(std::move(filesystem));
    }
  }
  fs::remove_all(runFolder_);
  fs::create_directories(vsockFolder());
  fs::permissions(runFolder_, fs::perms::owner_all);
}

LocalMachineInstance::~LocalMachineInstance() {
  std::shared_ptr<Run> run;
  {
    std::unique_lock lock(mutex_);
    if (run_ && !run_->exited) {
      state_ = VirtualMachineInstanceState::stopping;
      killAndWait(lock);
    }
    run = std::move(run_);
  }
  timeSyncer_.close();
  if (run && run->reaper.joinable()) run->reaper.join();
  std::error_code ignored;
  fs::remove_all(runFolder_, ignored);
}

VirtualMachineInstanceState LocalMachineInstance::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::map<std::string, std::vector<AttachedFilesystem>> LocalMachineInstance::mounts() const {
  return registry_;
}

std::shared_ptr<Vevader> LocalMachineInstance::agent() const {
  std::lock_guard lock(mutex_);
  return agent_;
}

std::optional<int> LocalMachineInstance::agentExitStatus() const {
  std::lock_guard lock(mutex_);
  return exitStatus_;
}

LocalMachineInstance::Resources LocalMachineInstance::resources() const {
  std::lock_guard lock(mutex_);
  Resources resources;
  if (!run_ || run_->exited) return resources;
  resources.pid = run_->pid;
  for (const auto& loop : run_->loops) resources.loopDevices.push_back(loop.path());
  if (run_->cgroup) resources.cgroups = run_->cgroup->paths();
  return resources;
}

std::uint64_t LocalMachineInstance::oomKills() const {
  std::lock_guard lock(mutex_);
  if (!run_ || !run_->cgroup || run_->exited) return 0;
  return run_->cgroup->oomKills();
}

std::unique_ptr<Vevader> LocalMachineInstance::dialAgent() {
  return lock_.withLock([&] {
    try {
      return std::make_unique<Vevader>(hybridvsock::dialGuest(vsockFolder(), kAgentPort).release());
    } catch (const BoxhavenError&) {
      throw;
    } catch (...) {
      throw BoxhavenError(Code::internalError, "failed to dial agent", std::current_exception());
    }
  });
}

UniqueFd LocalMachineInstance::dial(std::uint32_t port) {
  return lock_.withLock([&] { return hybridvsock::dialGuest(vsockFolder(), port); });
}

std::shared_ptr<VsockListener> LocalMachineInstance::listen(std::uint32_t port) {
  auto listener = hybridvsock::listenHost(vsockFolder(), port);
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
  listeners_.push_back(listener);
  return listener;
}

void LocalMachineInstance::start() {
  lock_.withLock([&] {
    std::shared_ptr<Run> previous;
    {
      std::lock_guard lock(mutex_);
      if (state_ != VirtualMachineInstanceState::stopped) {
        throw BoxhavenError(Code::invalidState,
                            std::string("virtual machine is not stopped ") + stateName(state_));
      }
      previous = std::move(run_);
      state_ = VirtualMachineInstanceState::starting;
      exitStatus_.reset();
    }
    if (previous && previous->reaper.joinable()) previous->reaper.join();
    timeSyncer_.close();
    auto run = std::make_shared<Run>();
    run->mark("begin");
    try {
      launch(*run);
      {
        std::lock_guard lock(mutex_);
        run_ = run;
      }
      run->reaper = std::thread([this, run] { reap(run); });
      connectAgent(*run);
      run->mark("agent connected");
      logMilestones(*run, "machine started");
    } catch (...) {
      if (run->reaper.joinable()) {
        // The reaper releases what the run held once the machine is gone.
        {
          std::unique_lock lock(mutex_);
          killAndWait(lock);
        }
        run->reaper.join();
      } else if (run->cgroup) {
        // Failed before the machine's process existed (or launch already reaped it): nothing
        // else releases this run's cgroups.
        run->cgroup->destroy();
        std::error_code ignored;
        fs::remove(runFolder_ / "cgroups", ignored);
      }
      std::lock_guard lock(mutex_);
      run_.reset();
      state_ = VirtualMachineInstanceState::stopped;
      throw;
    }
  });
}

void LocalMachineInstance::stop() {
  lock_.withLock([&] {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(mutex_);
      if (state_ != VirtualMachineInstanceState::running) {
        throw BoxhavenError(Code::invalidState, "vm is not running");
      }
      state_ = VirtualMachineInstanceState::stopping;
      run = run_;
    }
    const auto begin = std::chrono::steady_clock::now();
    // The agent connection winds down while the machine is killed: nothing the agent could still
    // do matters once its process tree is gone.
    std::thread closer([this] { timeSyncer_.close(); });
    {
      std::unique_lock lock(mutex_);
      killAndWait(lock);
      agent_.reset();
    }
    const auto killed = std::chrono::steady_clock::now();
    closer.join();
    if (run->reaper.joinable()) run->reaper.join();
    if (shared_->logger && shared_->logger->wants(Logger::Level::debug)) {
      auto text = [](std::chrono::steady_clock::duration d) {
        return std::to_string(std::chrono::duration<double, std::milli>(d).count()) + " ms";
      };
      shared_->logger->debug("machine stopped",
                             {{"machine", name_},
                              {"killed and released", text(killed - begin)},
                              {"agent closed", text(std::chrono::steady_clock::now() - killed)}});
    }
    std::lock_guard lock(mutex_);
    state_ = VirtualMachineInstanceState::stopped;
  });
}

// Killing PID 1 of the machine's PID namespace kills every process in it.
void LocalMachineInstance::killAndWait(std::unique_lock<std::mutex>& lock) {
  auto run = run_;
  if (!run) return;
  if (!run->exited) ::syscall(SYS_pidfd_send_signal, run->pidfd.get(), SIGKILL, nullptr, 0);
  changed_.wait(lock, [&] { return run->exited; });
}

void LocalMachineInstance::reap(std::shared_ptr<Run> run) {
  const int status = waitForExit(run->pidfd.get());
  run->milestones.clear();
  run->mark("exit");
  // Everything the run held goes before the state changes, so that a stopped machine holds
  // nothing.
  if (run->cgroup) run->cgroup->destroy();
  run->mark("cgroups");
  run->links.clear();
  run->loops.clear();
  run->mark("links and loop devices");
  std::vector<std::weak_ptr<VsockListener>> listeners;
  bool unexpected = false;
  {
    std::lock_guard lock(mutex_);
    listeners.swap(listeners_);
    unexpected = state_ == VirtualMachineInstanceState::running;
  }
  for (auto& weak : listeners) {
    if (auto listener = weak.lock()) listener->finish();
  }
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(vsockFolder(), ignored)) {
    fs::remove(entry.path(), ignored);
  }
  fs::remove(runFolder_ / "cgroups", ignored);
  fs::remove(runFolder_ / "root", ignored);
  if (unexpected) timeSyncer_.close();
  run->mark("files");
  logMilestones(*run, "machine released");
  {
    std::lock_guard lock(mutex_);
    run->exited = true;
    run->status = status;
    if (state_ == VirtualMachineInstanceState::running) {
      // The agent died on its own: the machine is over.
      exitStatus_ = status;
      agent_.reset();
      state_ = VirtualMachineInstanceState::stopped;
      if (shared_->logger) {
        shared_->logger->error("machine agent exited",
                               {{"machine", name_}, {"status", waitStatusText(status)}});
      }
    }
  }
  changed_.notify_all();
}

void LocalMachineInstance::connectAgent(Run& run) {
  // Between attempts, wait the retry delay but wake as soon as the agent's socket file appears:
  // the agent usually binds within the first delay.
  const std::string agentSocket = "g" + std::to_string(kAgentPort);
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch &&
      ::inotify_add_watch(watch.get(), vsockFolder().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    watch.reset();
  }
  auto waitForSocket = [&] {
    if (!watch) {
      std::this_thread::sleep_for(kAgentRetryDelay);
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kAgentRetryDelay;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fd{watch.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      alignas(inotify_event) char buffer[4096];
      const ssize_t got = ::read(watch.get(), buffer, sizeof buffer);
      for (ssize_t offset = 0; offset < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        if (event->len > 0 && agentSocket == event->name) return;
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  };
  for (int attempt = 0; attempt <= kAgentRetries; ++attempt) {
    {
      std::lock_guard lock(mutex_);
      if (run.exited) {
        throw BoxhavenError(Code::internalError, "virtual machine stopped while starting (" +
                                                     waitStatusText(run.status) + ")");
      }
    }
    try {
      auto fd = hybridvsock::dialGuest(vsockFolder(), kAgentPort);
      auto agent = std::make_shared<Vevader>(fd.release());
      {
        std::lock_guard lock(mutex_);
        agent_ = agent;
        state_ = VirtualMachineInstanceState::running;
      }
      timeSyncer_.start(agent, kTimeSyncInterval);
      return;
    } catch (const std::system_error& error) {
      if (!isRefusal(error) && shared_->logger) {
        shared_->logger->debug("agent connection failed", {{"error", error.what()}});
      }
    }
    if (attempt < kAgentRetries) waitForSocket();
  }
  throw BoxhavenError(Code::timeout, "failed to get a connection to agent socket");
}

void LocalMachineInstance::launch(Run& run) {
  fs::create_directories(vsockFolder());
  const fs::path staging = runFolder_ / "root";
  fs::create_directories(staging);

  MachineRootLayout layout;
  layout.stagingRoot = staging.string();
  layout.vsockFolder = vsockFolder().string();
  // Every machine mounts the backend's one read-only device of the init filesystem: one ext4
  // superblock, so the agent's pages stay cached from one machine to the next.
  const LoopDevice& initfs = *shared_->initfsDevice;
  layout.initfsDevice = initfs.path();
  layout.initfsType = shared_->initialFilesystem.type;
  std::map<std::string, MachineRootLayout::Share> shares;
  for (const auto& [id, list] : config_.mountsByID) {
    for (const auto& mount : list) {
      if (mount.isBlock()) {
        run.loops.push_back(LoopDevice::attach(mount.source, mount.isReadOnly()));
      } else if (mount.isShare()) {
        shares[mount.tagHash()] = {mount.tagHash(), fs::canonical(mount.source).string(),
                                   mount.isReadOnly()};
      }
    }
  }
  for (auto& [tag, share] : shares) layout.shares.push_back(std::move(share));
  run.mark("loop devices");

  CgroupLimits limits;
  limits.cpus = config_.cpus;
  limits.memoryInBytes = config_.memoryInBytes;
  limits.devices = standardDevices();
  layout.blockDevices.push_back({initfs.device()});
  limits.devices.push_back({'b', static_cast<int>(major(initfs.device())),
                            static_cast<int>(minor(initfs.device())), false});
  for (const auto& loop : run.loops) {
    layout.blockDevices.push_back({loop.device()});
    limits.devices.push_back({'b', static_cast<int>(major(loop.device())),
                              static_cast<int>(minor(loop.device())), !loop.readOnly()});
  }
  {
    // Written first, so that a helper that dies half-way leaves a list for the next one.
    std::ofstream list(runFolder_ / "cgroups");
    for (const auto& hierarchy : shared_->cgroups.hierarchies) {
      const fs::path relative = shared_->cgroups.v2
                                    ? fs::path(shared_->cgroupParent)
                                    : hierarchy.ownPath.relative_path() / shared_->cgroupParent;
      list << (hierarchy.mountPoint / relative / name_).string() << '\n';
    }
  }
  run.cgroup = MachineCgroup::create(shared_->cgroups, shared_->cgroupParent, name_, limits);
  run.mark("cgroups");
  for (const auto& hierarchy : shared_->cgroups.hierarchies) {
    layout.cgroups.push_back({hierarchy.name, hierarchy.options, hierarchy.unified});
  }
  layout.cgroupLinks = shared_->cgroupLinks;

  run.console = openConsole(config_.bootLog);
  run.null.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!run.null) throw std::system_error(errno, std::generic_category(), "open(/dev/null)");

  run.plan.steps = machineRootSteps(layout);
  run.plan.program = kAgentPath;
  run.plan.arguments = shared_->kernel.initArgs();
  run.plan.environment = {std::string("BOXHAVEN_MACHINE_DIR=") + kMachineDir,
                          "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  run.plan.consoleFd = run.console.get();
  run.plan.nullFd = run.null.get();
  run.plan.prepare();

  int goPipe[2];
  int errorPipe[2];
  if (::pipe2(goPipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  UniqueFd goRead(goPipe[0]), goWrite(goPipe[1]);
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  UniqueFd errorRead(errorPipe[0]), errorWrite(errorPipe[1]);

  auto child = shared_->spawner.spawn(run.plan, goRead.get(), goWrite.get(), errorWrite.get());
  run.pid = child.pid;
  run.pidfd = std::move(child.pidfd);
  run.stack = std::move(child.stack);
  run.mark("clone");
  goRead.reset();
  errorWrite.reset();
  try {
    run.cgroup->attach(run.pid);
    if (!config_.interfaces.empty()) {
      const std::string nsPath = "/proc/" + std::to_string(run.pid) + "/ns/net";
      UniqueFd netns(::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC));
      if (!netns) throw std::system_error(errno, std::generic_category(), "open(" + nsPath + ")");
      for (std::size_t i = 0; i < config_.interfaces.size(); ++i) {
        run.links.push_back(config_.interfaces[i]->attach(netns.get(), "eth" + std::to_string(i)));
      }
    }
    run.mark("attach");
    const char go = 1;
    if (::write(goWrite.get(), &go, 1) != 1) {
      throw std::system_error(errno, std::generic_category(), "write(machine start pipe)");
    }
    goWrite.reset();
    LaunchFailure failure;
    ssize_t got;
    do {
      got = ::read(errorRead.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    run.mark("exec");
    if (got == static_cast<ssize_t>(sizeof failure)) {
      std::string step;
      switch (failure.step) {
        case LaunchFailure::kDeathSignal:
          step = "prctl(PR_SET_PDEATHSIG)";
          break;
        case LaunchFailure::kWaitForParent:
          step = "read(machine start pipe)";
          break;
        case LaunchFailure::kCgroupNamespace:
          step = "unshare(CLONE_NEWCGROUP)";
          break;
        case LaunchFailure::kPrivateRoot:
          step = "mount(/, MS_REC | MS_PRIVATE)";
          break;
        case LaunchFailure::kConsole:
          step = "dup2(console)";
          break;
        case LaunchFailure::kExec:
          step = std::string("execve(") + kAgentPath + ")";
          break;
        case LaunchFailure::kHostname:
          step = "sethostname";
          break;
        default:
          step = failure.step >= 0 && static_cast<std::size_t>(failure.step) < run.plan.steps.size()
                     ? run.plan.steps[static_cast<std::size_t>(failure.step)].describe()
                     : "machine start";
      }
      throw std::system_error(failure.error, std::generic_category(),
                              "machine " + name_ + ": " + step);
    }
  } catch (...) {
    ::syscall(SYS_pidfd_send_signal, run.pidfd.get(), SIGKILL, nullptr, 0);
    waitForExit(run.pidfd.get());
    run.cgroup->destroy();
    run.links.clear();
    run.loops.clear();
    std::error_code ignored;
    fs::remove(runFolder_ / "cgroups", ignored);
    throw;
  }
}

void LocalMachineInstance::logMilestones(const Run& run, std::string_view message) const {
  if (!shared_->logger || !shared_->logger->wants(Logger::Level::debug)) return;
  Logger::Metadata metadata{{"machine", name_}};
  for (std::size_t i = 1; i < run.milestones.size(); ++i) {
    const auto elapsed = run.milestones[i].second - run.milestones[i - 1].second;
    metadata.emplace_back(run.milestones[i].first,
                          std::to_string(std::chrono::duration<double, std::milli>(elapsed).count()) + " ms");
  }
  shared_->logger->debug(message, metadata);
}

}  // namespace boxhaven
