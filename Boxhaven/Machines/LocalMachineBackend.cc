#include "Boxhaven/Machines/LocalMachineBackend.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "Boxhaven/Machines/LocalMachineInstance.h"
#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

namespace {
namespace fs = std::filesystem;
using Code = BoxhavenError::Code;

constexpr int kCapSysAdmin = 21;
// The longest socket path below a run root: "/m<n>/vsock/h<port>".
constexpr std::size_t kLongestSocketSuffix = sizeof("/m18446744073709551615/vsock/h4294967295");
constexpr std::size_t kSocketPathCapacity = 108;

bool hasCapSysAdmin() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return false;
  bool found = false;
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "CapEff:", 7) != 0) continue;
    const unsigned long long caps = std::strtoull(line + 7, nullptr, 16);
    found = (caps >> kCapSysAdmin) & 1;
    break;
  }
  std::fclose(status);
  return found;
}

bool loopControlUsable() {
  const int fd = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Forks a child that tries the unshare the backend does for every machine.
bool childCanUnshareFromParent() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Child of a possibly multi-threaded parent: async-signal-safe calls only.
    _exit(::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC |
                    CLONE_NEWCGROUP) == 0
              ? 0
              : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool cgroupsUsable() {
  try {
    const auto layout = CgroupLayout::host();
    auto has = [&](const char* controller) {
      return std::any_of(layout.hierarchies.begin(), layout.hierarchies.end(),
                         [&](const CgroupHierarchy& h) { return h.has(controller); });
    };
    return layout.v2 ? has("memory") : has("cpu") && has("memory") && has("devices");
  } catch (...) {
    return false;
  }
}

bool checkHost() {
  const bool privileged = ::geteuid() == 0 || hasCapSysAdmin();
  return privileged && loopControlUsable() && cgroupsUsable() && childCanUnshareFromParent();
}

int hostCPUs() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<int>(count) : 1;
}

std::uint64_t hostMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

// The host's cgroup folder links (such as "cpu" -> "cpu,cpuacct") that name a hierarchy.
std::vector<std::pair<std::string, std::string>> cgroupLinks(const CgroupLayout& layout) {
  std::vector<std::pair<std::string, std::string>> links;
  if (layout.v2) return links;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/sys/fs/cgroup", error)) {
    if (!entry.is_symlink(error)) continue;
    const std::string target = fs::read_symlink(entry.path(), error).filename().string();
    for (const auto& hierarchy : layout.hierarchies) {
      if (hierarchy.name == target) links.emplace_back(entry.path().filename().string(), target);
    }
  }
  return links;
}

// Machines of a helper that died were killed with it (their init had the parent-death signal);
// what they held outside their namespaces is removed here.
void removeLeftovers(const LocalMachineShared& shared) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(shared.runRoot, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] != 'm' || !entry.is_directory(error)) continue;
    std::vector<fs::path> cgroups;
    std::ifstream list(entry.path() / "cgroups");
    std::string line;
    while (std::getline(list, line)) {
      if (!line.empty()) cgroups.emplace_back(line);
    }
    MachineCgroup::remove(cgroups);
    fs::remove_all(entry.path(), error);
  }
  for (const auto& hierarchy : shared.cgroups.hierarchies) {
    const fs::path parent = hierarchy.mountPoint /
                            (shared.cgroups.v2 ? fs::path() : hierarchy.ownPath.relative_path()) /
                            shared.cgroupParent;
    std::vector<fs::path> machines;
    for (const auto& entry : fs::directory_iterator(parent, error)) {
      if (entry.is_directory(error)) machines.push_back(entry.path());
    }
    MachineCgroup::remove(machines);
  }
}
}  // namespace

LocalMachineShared::~LocalMachineShared() {
  if (cgroupParent.empty()) return;
  for (const auto& hierarchy : cgroups.hierarchies) {
    fs::path folder = hierarchy.mountPoint /
                      (cgroups.v2 ? fs::path() : hierarchy.ownPath.relative_path()) / cgroupParent;
    // Only this backend's own folder, and only when empty: "boxhaven" above it is shared with
    // other helpers, which may be creating their folders in it right now.
    ::rmdir(folder.c_str());
  }
}

bool LocalMachineBackend::isSupported() noexcept {
  static const bool supported = checkHost();
  return supported;
}

LocalMachineBackend::LocalMachineBackend(Kernel kernel, Mount initialFilesystem,
                                         std::filesystem::path runRoot,
                                         std::shared_ptr<Logger> logger)
    : shared_(std::make_shared<LocalMachineShared>()) {
  std::error_code error;
  if (!fs::is_regular_file(kernel.path, error)) {
    throw BoxhavenError(Code::invalidArgument,
                        "kernel " + kernel.path.string() + " is not a regular file");
  }
  if (!initialFilesystem.isBlock() || initialFilesystem.type != "ext4") {
    throw BoxhavenError(Code::invalidArgument, "initfs of type " + initialFilesystem.type +
                                                   " is not supported by this machine backend");
  }
  if (!fs::is_regular_file(initialFilesystem.source, error)) {
    throw BoxhavenError(Code::invalidArgument,
                        "initfs " + initialFilesystem.source + " is not a regular file");
  }
  fs::create_directories(runRoot);
  runRoot = fs::canonical(runRoot);
  if (runRoot.native().size() + kLongestSocketSuffix > kSocketPathCapacity) {
    throw BoxhavenError(Code::invalidArgument,
                        "run folder " + runRoot.string() + " is too long for socket paths");
  }
  const fs::path lockPath = runRoot / ".lock";
  shared_->runLock.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!shared_->runLock) {
    throw std::system_error(errno, std::generic_category(), "open(" + lockPath.string() + ")");
  }
  if (::flock(shared_->runLock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw BoxhavenError(Code::invalidState,
                          "run folder " + runRoot.string() + " is in use by another helper");
    }
    throw std::system_error(errno, std::generic_category(), "flock(" + lockPath.string() + ")");
  }
  shared_->kernel = std::move(kernel);
  shared_->initialFilesystem = std::move(initialFilesystem);
  shared_->runRoot = runRoot;
  shared_->cgroupParent = "boxhaven/" + tagHash(runRoot.string()).substr(0, 12);
  shared_->cgroups = CgroupLayout::host();
  shared_->cgroupLinks = cgroupLinks(shared_->cgroups);
  shared_->logger = std::move(logger);
  removeLeftovers(*shared_);
  shared_->initfsDevice = LoopDevice::attach(shared_->initialFilesystem.source, true);
}

LocalMachineBackend::~LocalMachineBackend() = default;

const Kernel& LocalMachineBackend::kernel() const noexcept { return shared_->kernel; }

const Mount& LocalMachineBackend::initialFilesystem() const noexcept {
  return shared_->initialFilesystem;
}

std::shared_ptr<VirtualMachineInstance> LocalMachineBackend::create(
    const VMCreationConfig& config) {
  const VMConfiguration& requested = config.configuration();
  if (requested.nestedVirtualization) {
    throw BoxhavenError(Code::unsupported,
                        "nested virtualization is not supported on the platform");
  }
  if (requested.cpus < 1) {
    throw BoxhavenError(Code::invalidArgument,
                        "cpu count " + std::to_string(requested.cpus) + " is below 1");
  }
  if (requested.memoryInBytes == 0) {
    throw BoxhavenError(Code::invalidArgument, "memory size 0 is below 1 MiB");
  }
  LocalMachineConfiguration configuration;
  configuration.cpus = std::min(hostCPUs(), requested.cpus);
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::uint64_t memory = std::min(hostMemory(), requested.memoryInBytes);
  configuration.memoryInBytes = (memory + kMiB - 1) / kMiB * kMiB;
  for (const auto& interface : requested.interfaces) {
    auto attachable = std::dynamic_pointer_cast<AttachableInterface>(interface);
    if (!attachable) {
      throw BoxhavenError(Code::invalidArgument,
                          "interface type not supported by this machine backend");
    }
    configuration.interfaces.push_back(std::move(attachable));
  }
  configuration.mountsByID = requested.mountsByID;
  configuration.bootLog = requested.bootLog;
  return std::make_shared<LocalMachineInstance>(shared_, std::move(configuration));
}

}  // namespace boxhaven
