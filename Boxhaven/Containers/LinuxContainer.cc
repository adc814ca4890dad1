#include "Boxhaven/Containers/LinuxContainer.h"

#include <algorithm>
#include <set>

#include "Boxhaven/Agent/SocketRelayAgent.h"
#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

namespace {

using Code = BoxhavenError::Code;

const char* stateWords(LinuxContainer::State wanted) {
  return wanted == LinuxContainer::State::created ? "created" : "running";
}

// "." and ".." resolved and duplicate slashes dropped, lexically; the result is absolute.
std::string normalisePath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::size_t depth(const std::string& path) {
  std::size_t count = 0;
  bool inPart = false;
  for (char c : path) {
    if (c == '/') {
      inPart = false;
    } else if (!inPart) {
      inPart = true;
      ++count;
    }
  }
  return count;
}

bool hasOption(const std::vector<std::string>& options, const std::string& option) {
  return std::find(options.begin(), options.end(), option) != options.end();
}

SocketRelayAgent& socketRelayAgent(VirtualMachineAgent& agent) {
  auto* relays = dynamic_cast<SocketRelayAgent*>(&agent);
  if (!relays) throw BoxhavenError(Code::unsupported, "VirtualMachineAgent does not support relaySocket surface");
  return *relays;
}

// Runs `body` with a fresh agent client of `vm` and always closes it afterwards.
template <class F>
void withAgent(VirtualMachineInstance& vm, F&& body) {
  std::unique_ptr<Vevader> agent = vm.dialAgent();
  try {
    body(*agent);
  } catch (...) {
    agent->close();
    throw;
  }
  agent->close();
}

}  // namespace

std::vector<Mount> LinuxContainer::defaultMounts() {
  return {
      Mount::any("proc", "proc", "/proc"),
      Mount::any("sysfs", "sysfs", "/sys", {"nosuid", "noexec", "nodev"}),
      Mount::any("devtmpfs", "none", "/dev", {"nosuid", "mode=755"}),
      Mount::any("mqueue", "mqueue", "/dev/mqueue", {"nosuid", "noexec", "nodev"}),
      Mount::any("tmpfs", "tmpfs", "/dev/shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
      Mount::any("cgroup2", "none", "/sys/fs/cgroup", {"nosuid", "noexec", "nodev"}),
      Mount::any("devpts", "devpts", "/dev/pts",
                 {"nosuid", "noexec", "newinstance", "gid=5", "mode=0620", "ptmxmode=0666"}),
  };
}

std::vector<Mount> LinuxContainer::defaultOCIMounts() {
  return {
      Mount::any("proc", "proc", "/proc"),
      Mount::any("tmpfs", "tmpfs", "/dev", {"nosuid", "mode=755", "size=65536k"}),
      Mount::any("devpts", "devpts", "/dev/pts",
                 {"nosuid", "noexec", "newinstance", "gid=5", "mode=0620", "ptmxmode=0666"}),
      Mount::any("sysfs", "sysfs", "/sys", {"nosuid", "noexec", "nodev"}),
      Mount::any("mqueue", "mqueue", "/dev/mqueue", {"nosuid", "noexec", "nodev"}),
      Mount::any("tmpfs", "tmpfs", "/dev/shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
      Mount::any("cgroup2", "none", "/sys/fs/cgroup", {"nosuid", "noexec", "nodev"}),
  };
}

std::vector<std::string> LinuxContainer::defaultMaskedPaths() {
  return {"/proc/asound",        "/proc/acpi",        "/proc/kcore",       "/proc/keys",
          "/proc/latency_stats", "/proc/timer_list",  "/proc/timer_stats", "/proc/sched_debug",
          "/proc/scsi",          "/sys/firmware",     "/sys/devices/virtual/powercap"};
}

std::vector<std::string> LinuxContainer::defaultReadonlyPaths() {
  return {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};
}

LinuxContainer::LinuxContainer(std::string id, Mount rootfs, std::optional<Mount> writableLayer,
                               std::shared_ptr<VirtualMachineManager> vmm, Configuration configuration,
                               std::shared_ptr<Logger> logger)
    : id_(std::move(id)),
      rootfs_(std::move(rootfs)),
      writableLayer_(std::move(writableLayer)),
      vmm_(std::move(vmm)),
      config_(std::move(configuration)),
      logger_(std::move(logger)),
      hostVsockPorts_(std::make_shared<VsockPortAllocator>(VsockPortAllocator::kDefaultBase)) {
  if (id_.size() > kMaxIDLength) {
    throw BoxhavenError(Code::invalidArgument, "container id length " + std::to_string(id_.size()) +
                                                   " exceeds maximum of 64 characters");
  }
  if (writableLayer_ && !writableLayer_->isBlock()) {
    throw BoxhavenError(Code::invalidArgument, "writableLayer must be a block device");
  }
}

LinuxContainer::~LinuxContainer() = default;

LinuxContainer::State LinuxContainer::state() const {
  std::lock_guard guard(stateMutex_);
  return state_;
}

void LinuxContainer::requireState(State wanted, const char* operation) const {
  std::lock_guard guard(stateMutex_);
  if (state_ == wanted) return;
  if (state_ == State::errored && error_) std::rethrow_exception(error_);
  throw BoxhavenError(Code::invalidState,
                      std::string("failed to ") + operation + ": container must be " + stateWords(wanted));
}

void LinuxContainer::create() {
  std::lock_guard lifecycle(lifecycle_);
  {
    std::lock_guard guard(stateMutex_);
    if (state_ == State::errored && error_) std::rethrow_exception(error_);
    if (state_ != State::initialized && state_ != State::stopped) {
      throw BoxhavenError(Code::invalidState, "container must be in initialized or stopped state to create");
    }
  }

  // The machine attaches the disk read-write; read-only-ness comes from the spec's root.
  Mount root = rootfs_;
  root.options.erase(std::remove(root.options.begin(), root.options.end(), "ro"), root.options.end());
  std::shared_ptr<VirtualMachineInstance> vm;
  std::shared_ptr<UnixSocketRelayManager> relayManager;
  try {
    FileMountContext context = FileMountContext::prepare(config_.mounts);
    std::vector<Mount> mounts{root};
    if (writableLayer_) mounts.push_back(*writableLayer_);
    for (const auto& m : context.transformedMounts) mounts.push_back(m);

    VMConfiguration vmConfig;
    vmConfig.cpus = config_.cpus + config_.cpuOverhead;
    vmConfig.memoryInBytes = config_.memoryInBytes + config_.memoryOverhead;
    vmConfig.interfaces = config_.interfaces;
    vmConfig.mountsByID = {{id_, std::move(mounts)}};
    vmConfig.bootLog = config_.bootLog;
    vmConfig.nestedVirtualization = config_.virtualization;
    vm = vmm_->create(StandardVMConfig(std::move(vmConfig)));
    relayManager = std::make_shared<UnixSocketRelayManager>(vm, logger_);
    vm->start();
    withAgent(*vm, [&](VirtualMachineAgent& agent) {
      auto attached = vm->mounts();
      auto it = attached.find(id_);
      if (it == attached.end() || it->second.empty()) throw BoxhavenError(Code::notFound, "rootfs mount not found");
      agent.standardSetup();
      prepareGuest(*vm, agent, *relayManager);
      if (!context.preparedMounts.empty()) context.resolveHoldingPaths(it->second);
    });
    std::lock_guard guard(stateMutex_);
    vm_ = vm;
    relayManager_ = relayManager;
    fileMountContext_ = std::move(context);
    state_ = State::created;
  } catch (...) {
    breakDown(relayManager, vm, std::current_exception());
    throw;
  }
}

std::string LinuxContainer::socketStagingPath(const UnixSocketConfiguration& socket) {
  return "/run/sockets/" + socket.id() + ".sock";
}

std::shared_ptr<UnixSocketRelayManager> LinuxContainer::relayManager() const {
  std::lock_guard guard(stateMutex_);
  return relayManager_;
}

void LinuxContainer::setUpSocketRelay(VirtualMachineAgent& agent, UnixSocketRelayManager& relayManager,
                                      const UnixSocketConfiguration& socket) {
  SocketRelayAgent& relays = socketRelayAgent(agent);
  UnixSocketConfiguration guestSide = socket;
  std::uint32_t port;
  if (socket.direction == UnixSocketConfiguration::Direction::outOf) {
    port = guestVsockPorts_.fetch_add(1);
    const std::string source = socket.source.string();
    guestSide.source = root() + (source.starts_with('/') ? "" : "/") + source;
  } else {
    port = hostVsockPorts_->allocate();
    guestSide.destination = socketStagingPath(socket);
  }
  relayManager.start(port, guestSide);
  relays.relaySocket(port, guestSide);
}

void LinuxContainer::prepareGuest(VirtualMachineInstance& vm, VirtualMachineAgent& agent,
                                  UnixSocketRelayManager& relayManager) {
  const bool anyShare = std::any_of(config_.mounts.begin(), config_.mounts.end(),
                                    [](const Mount& m) { return m.isShare(); });
  const auto attachedAll = vm.mounts();
  const auto& attached = attachedAll.at(id_);
  if (anyShare) {
    if (vm.virtiofsLayout() == VirtiofsLayout::unified) {
      agent.mount(oci::Mount{"virtiofs", "virtiofs", "/run/virtiofs", {}, std::nullopt, std::nullopt});
    } else {
      agent.mkdir("/run/virtiofs", true, 0755);
      std::set<std::string> tags;
      for (const auto& fs : attached) {
        if (fs.type != "virtiofs" || !tags.insert(fs.source).second) continue;
        agent.mkdir("/run/virtiofs/" + fs.source, true, 0755);
        agent.mount(oci::Mount{"virtiofs", fs.source, "/run/virtiofs/" + fs.source, {}, std::nullopt, std::nullopt});
      }
    }
  }

  const AttachedFilesystem& first = attached[0];
  if (!writableLayer_) {
    agent.mount(oci::Mount{first.type, first.source, root(), first.options, std::nullopt, std::nullopt});
  } else {
    if (attached.size() < 2) throw BoxhavenError(Code::notFound, "writable layer mount not found");
    const std::string base = "/run/container/" + id_;
    const std::string lower = base + "/lower";
    const std::string upper = base + "/upper";
    auto lowerOptions = first.options;
    if (!hasOption(lowerOptions, "ro")) lowerOptions.push_back("ro");
    agent.mount(oci::Mount{first.type, first.source, lower, lowerOptions, std::nullopt, std::nullopt});
    const AttachedFilesystem& second = attached[1];
    agent.mount(oci::Mount{second.type, second.source, upper, second.options, std::nullopt, std::nullopt});
    agent.mkdir(upper + "/diff", true, 0755);
    agent.mkdir(upper + "/work", true, 0755);
    agent.mount(oci::Mount{"overlay",
                           "overlay",
                           root(),
                           {"lowerdir=" + lower, "upperdir=" + upper + "/diff", "workdir=" + upper + "/work"},
                           std::nullopt,
                           std::nullopt});
  }

  for (const auto& socket : config_.sockets) setUpSocketRelay(agent, relayManager, socket);

  for (std::size_t i = 0; i < config_.interfaces.size(); ++i) {
    agent.setupInterface(*config_.interfaces[i], "eth" + std::to_string(i), i == 0, logger_.get());
  }
  if (config_.dns) agent.configureDNS(*config_.dns, root());
  if (config_.hosts) agent.configureHosts(*config_.hosts, root());
}

oci::Spec LinuxContainer::generateRuntimeSpec() const {
  oci::Spec spec;
  spec.process = config_.process.toOCI();
  if (config_.useInit && !spec.process->args.empty()) {
    std::vector<std::string> args{"/.bh-init", "--"};
    args.insert(args.end(), spec.process->args.begin(), spec.process->args.end());
    spec.process->args = std::move(args);
  }
  spec.hostname = config_.hostname.value_or(id_);
  spec.root = oci::Root{root(), rootfs_.isReadOnly() && !writableLayer_};
  oci::Linux linux;
  linux.cgroupsPath = "/container/" + id_;
  linux.sysctl = config_.sysctl;
  linux.maskedPaths = config_.maskedPaths;
  linux.readonlyPaths = config_.readonlyPaths;
  oci::LinuxResources resources;
  resources.memory = oci::LinuxMemory{};
  resources.memory->limit = static_cast<std::int64_t>(config_.memoryInBytes);
  resources.cpu = oci::LinuxCPU{};
  resources.cpu->quota = static_cast<std::int64_t>(config_.cpus) * 100000;
  resources.cpu->period = 100000;
  linux.resources = std::move(resources);
  using T = oci::LinuxNamespaceType;
  for (T type : {T::cgroup, T::ipc, T::mount, T::pid, T::uts}) linux.namespaces.push_back(oci::LinuxNamespace{type, ""});
  spec.linux = std::move(linux);
  return spec;
}

void LinuxContainer::sortMounts(std::vector<oci::Mount>& mounts) {
  for (auto& m : mounts) m.destination = normalisePath(m.destination);
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const oci::Mount& a, const oci::Mount& b) { return depth(a.destination) < depth(b.destination); });
}

std::vector<oci::Mount> LinuxContainer::specMounts(const std::vector<AttachedFilesystem>& attached) const {
  std::set<std::string> fileTags;
  if (fileMountContext_) fileTags = fileMountContext_->preparedTags();
  std::vector<oci::Mount> out;
  const std::size_t skip = writableLayer_ ? 2 : 1;
  for (std::size_t i = skip; i < attached.size(); ++i) {
    const auto& fs = attached[i];
    if (fs.type == "virtiofs") {
      if (fileTags.contains(fs.source)) continue;
      out.push_back(oci::Mount{"none", "/run/virtiofs/" + fs.source, fs.destination, {"bind"}, std::nullopt, std::nullopt});
    } else {
      out.push_back(oci::Mount{fs.type, fs.source, fs.destination, fs.options, std::nullopt, std::nullopt});
    }
  }
  if (fileMountContext_) {
    for (auto& m : fileMountContext_->fileBindMounts()) out.push_back(std::move(m));
  }
  if (config_.useInit) {
    out.push_back(oci::Mount{"bind", "/sbin/vevader", "/.bh-init", {"bind", "ro"}, std::nullopt, std::nullopt});
  }
  for (const auto& socket : config_.sockets) {
    if (socket.direction != UnixSocketConfiguration::Direction::into) continue;
    out.push_back(oci::Mount{"bind", socketStagingPath(socket), socket.destination.string(), {"bind"}, std::nullopt,
                             std::nullopt});
  }
  sortMounts(out);
  return out;
}

LinuxProcess::Stdio LinuxContainer::stdioFor(const LinuxProcessConfiguration& process) {
  LinuxProcess::Stdio io;
  if (process.stdin) io.stdin = LinuxProcess::StdioReaderSetup{hostVsockPorts_->allocate(), process.stdin};
  if (process.stdout) io.stdout = LinuxProcess::StdioSetup{hostVsockPorts_->allocate(), process.stdout};
  if (process.stderr) io.stderr = LinuxProcess::StdioSetup{hostVsockPorts_->allocate(), process.stderr};
  return io;
}

void LinuxContainer::start() {
  std::lock_guard lifecycle(lifecycle_);
  requireState(State::created, "start");
  std::shared_ptr<VirtualMachineInstance> vm;
  {
    std::lock_guard guard(stateMutex_);
    vm = vm_;
  }
  std::shared_ptr<Vevader> agent;
  try {
    agent = vm->dialAgent();
    oci::Spec spec = generateRuntimeSpec();
    spec.mounts = specMounts(vm->mounts().at(id_));
    auto process = std::make_shared<LinuxProcess>(id_, id_, std::move(spec), stdioFor(config_.process), agent, vm,
                                                   config_.ociRuntimePath, hostVsockPorts_, nullptr, logger_);
    process->start();
    std::lock_guard guard(stateMutex_);
    initProcess_ = std::move(process);
    state_ = State::started;
  } catch (...) {
    const auto failure = std::current_exception();
    if (agent) {
      try {
        agent->close();
      } catch (...) {
      }
    }
    // The relays end with the machine: their host sockets and threads go now.
    breakDown(relayManager(), vm, failure);
    throw;
  }
}

void LinuxContainer::breakDown(const std::shared_ptr<UnixSocketRelayManager>& relays,
                               const std::shared_ptr<VirtualMachineInstance>& vm, std::exception_ptr failure) noexcept {
  if (relays) {
    try {
      relays->stopAllRelays();
    } catch (...) {
    }
  }
  if (vm) {
    try {
      vm->stop();
    } catch (...) {
    }
  }
  std::lock_guard guard(stateMutex_);
  vm_.reset();
  relayManager_.reset();
  state_ = State::errored;
  error_ = std::move(failure);
}

void LinuxContainer::cleanUpGuest(VirtualMachineInstance& vm) {
  try {
    withAgent(vm, [&](VirtualMachineAgent& agent) {
      if (!config_.sockets.empty()) {
        SocketRelayAgent& relays = socketRelayAgent(agent);
        for (const auto& socket : config_.sockets) relays.stopSocketRelay(socket);
      }
      agent.umount(root(), 0);
      if (writableLayer_) {
        agent.umount("/run/container/" + id_ + "/upper", 0);
        agent.umount("/run/container/" + id_ + "/lower", 0);
      }
      agent.sync();
    });
  } catch (...) {
    if (logger_) logger_->error("failed during guest cleanup: " + describeCurrentError());
  }
}

void LinuxContainer::stop() {
  std::lock_guard lifecycle(lifecycle_);
  std::shared_ptr<VirtualMachineInstance> vm;
  std::shared_ptr<UnixSocketRelayManager> relays;
  std::shared_ptr<LinuxProcess> init;
  std::map<std::string, std::shared_ptr<LinuxProcess>> vended;
  {
    std::lock_guard guard(stateMutex_);
    if (state_ == State::stopped) return;
    if (state_ == State::errored && error_) std::rethrow_exception(error_);
    if (state_ != State::started && state_ != State::created) {
      throw BoxhavenError(Code::invalidState, "failed to stop: container must be created");
    }
    vm = vm_;
    relays = relayManager_;
    init = initProcess_;
    vended = vendedProcesses_;
  }

  if (relays) {
    try {
      relays->stopAllRelays();
    } catch (...) {
      if (logger_) logger_->error("failed to stop relay manager: " + describeCurrentError());
    }
  }

  // The guest is cleaned up while its processes may still hold the root; an unmount then fails
  // busy and is only logged, and the machine's stop takes the mount with it.
  cleanUpGuest(*vm);
  for (auto& [id, process] : vended) {
    try {
      process->deleteProcess();
    } catch (...) {
      if (logger_) logger_->error("failed to delete process " + id + ": " + describeCurrentError());
    }
  }
  if (init) {
    try {
      init->deleteProcess();
    } catch (...) {
      if (logger_) logger_->error("failed to delete init process: " + describeCurrentError());
    }
  }
  try {
    vm->stop();
  } catch (...) {
    if (logger_) logger_->error("failed to stop VM: " + describeCurrentError());
  }
  std::lock_guard guard(stateMutex_);
  vm_.reset();
  relayManager_.reset();
  initProcess_.reset();
  vendedProcesses_.clear();
  fileMountContext_.reset();
  state_ = State::stopped;
}

void LinuxContainer::kill(Signal signal) {
  std::lock_guard lifecycle(lifecycle_);
  requireState(State::started, "kill");
  std::shared_ptr<LinuxProcess> init;
  {
    std::lock_guard guard(stateMutex_);
    init = initProcess_;
  }
  init->kill(signal);
}

ExitStatus LinuxContainer::wait(std::optional<std::int64_t> timeoutInSeconds) {
  std::shared_ptr<LinuxProcess> init;
  {
    std::lock_guard lifecycle(lifecycle_);
    requireState(State::started, "wait");
    std::lock_guard guard(stateMutex_);
    init = initProcess_;
  }
  return init->wait(timeoutInSeconds);
}

void LinuxContainer::resize(std::uint32_t columns, std::uint32_t rows) {
  std::lock_guard lifecycle(lifecycle_);
  requireState(State::started, "resize");
  std::shared_ptr<LinuxProcess> init;
  {
    std::lock_guard guard(stateMutex_);
    init = initProcess_;
  }
  init->resize(columns, rows);
}

void LinuxContainer::closeStdin() {
  std::lock_guard lifecycle(lifecycle_);
  requireState(State::started, "closeStdin");
  std::shared_ptr<LinuxProcess> init;
  {
    std::lock_guard guard(stateMutex_);
    init = initProcess_;
  }
  init->closeStdin();
}

std::shared_ptr<LinuxProcess> LinuxContainer::exec(
    const std::string& id, const std::function<void(LinuxProcessConfiguration&)>& configure) {
  LinuxProcessConfiguration configuration;
  configure(configuration);
  return exec(id, std::move(configuration));
}

std::shared_ptr<LinuxProcess> LinuxContainer::exec(const std::string& id, LinuxProcessConfiguration configuration) {
  std::lock_guard lifecycle(lifecycle_);
  requireState(State::started, "exec");
  std::shared_ptr<VirtualMachineInstance> vm;
  {
    std::lock_guard guard(stateMutex_);
    vm = vm_;
  }
  oci::Spec spec = generateRuntimeSpec();
  spec.process = configuration.toOCI();
  spec.mounts = specMounts(vm->mounts().at(id_));
  std::shared_ptr<Vevader> agent = vm->dialAgent();
  std::weak_ptr<LinuxContainer> weak = weak_from_this();
  auto onDelete = [weak, id] {
    if (auto self = weak.lock()) {
      std::lock_guard guard(self->stateMutex_);
      self->vendedProcesses_.erase(id);
    }
  };
  auto process = std::make_shared<LinuxProcess>(id, id_, std::move(spec), stdioFor(configuration), agent, vm,
                                                config_.ociRuntimePath, hostVsockPorts_, onDelete, logger_);
  std::lock_guard guard(stateMutex_);
  vendedProcesses_[id] = process;
  return process;
}

UniqueFd LinuxContainer::dialVsock(std::uint32_t port) {
  std::lock_guard lifecycle(lifecycle_);
  requireState(State::started, "dialVsock");
  std::shared_ptr<VirtualMachineInstance> vm;
  {
    std::lock_guard guard(stateMutex_);
    vm = vm_;
  }
  return vm->dial(port);
}

void LinuxContainer::withVirtualMachineInstance(const std::function<void(VirtualMachineInstance&)>& body) {
  std::shared_ptr<VirtualMachineInstance> vm;
  {
    std::lock_guard guard(stateMutex_);
    if (state_ != State::created && state_ != State::started) {
      throw BoxhavenError(Code::invalidState,
                          "failed to withVirtualMachineInstance: container must be created, running, or paused");
    }
    vm = vm_;
  }
  body(*vm);
}

}  // namespace boxhaven
