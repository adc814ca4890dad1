#include "guest/vevader/Cgroups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "guest/vevader/Errors.h"
#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven::vevader {

namespace {

namespace fs = std::filesystem;

void writeValue(const std::string& file, const std::string& value) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) throwSystemError("open", file);
  if (::write(fd.get(), value.data(), value.size()) < 0) throwSystemError("write", file + " " + value);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string checkedPath(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    bool ok = component != "." && component != "..";
    for (char c : component) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '_' || c == '-')) {
        ok = false;
      }
    }
    if (!ok) fail(BoxhavenError::Code::invalidArgument, "invalid cgroupsPath '" + path + "'");
    out += "/" + component;
  }
  if (out.empty()) fail(BoxhavenError::Code::invalidArgument, "invalid cgroupsPath '" + path + "'");
  return out;
}

}  // namespace

ContainerCgroup ContainerCgroup::create(const std::string& mountPoint, const std::string& path,
                                        const oci::LinuxResources* resources) {
  const std::string relative = checkedPath(path);
  ContainerCgroup group;
  const bool unified = exists(mountPoint + "/cgroup.controllers");
  std::vector<std::string> hierarchies;
  if (unified) {
    hierarchies.push_back(mountPoint);
  } else {
    for (const char* name : {"memory", "cpu,cpuacct", "cpu", "pids"}) {
      const std::string dir = mountPoint + "/" + name;
      if (!exists(dir + "/cgroup.procs")) continue;
      // "cpu" may be a link to "cpu,cpuacct": use one of them.
      const std::string real = fs::canonical(dir).string();
      bool seen = false;
      for (const auto& h : hierarchies) seen = seen || fs::canonical(h).string() == real;
      if (!seen) hierarchies.push_back(dir);
    }
  }
  try {
    for (const auto& h : hierarchies) {
      const std::string folder = h + relative;
      fs::create_directories(folder);
      group.folders_.push_back(folder);
    }
    if (!resources) return group;
    for (const auto& folder : group.folders_) {
      const auto has = [&](const char* file) { return exists(folder + "/" + file); };
      if (resources->memory && resources->memory->limit) {
        const std::string limit = std::to_string(*resources->memory->limit);
        if (has("memory.max")) writeValue(folder + "/memory.max", limit);
        if (has("memory.limit_in_bytes")) writeValue(folder + "/memory.limit_in_bytes", limit);
      }
      if (resources->cpu) {
        const auto& cpu = *resources->cpu;
        if (has("cpu.max") && (cpu.quota || cpu.period)) {
          const std::string quota = cpu.quota && *cpu.quota > 0 ? std::to_string(*cpu.quota) : "max";
          writeValue(folder + "/cpu.max", quota + " " + std::to_string(cpu.period.value_or(100000)));
        }
        if (has("cpu.cfs_period_us") && cpu.period) {
          writeValue(folder + "/cpu.cfs_period_us", std::to_string(*cpu.period));
        }
        if (has("cpu.cfs_quota_us") && cpu.quota) {
          try {
            writeValue(folder + "/cpu.cfs_quota_us", std::to_string(*cpu.quota));
          } catch (const std::system_error& e) {
            // A quota above the machine's own is refused with EINVAL; the machine's quota then
            // bounds the container anyway, so the container's own is lifted.
            if (e.code().value() != EINVAL) throw;
            writeValue(folder + "/cpu.cfs_quota_us", "-1");
          }
        }
        if (has("cpu.shares") && cpu.shares) {
          writeValue(folder + "/cpu.shares", std::to_string(*cpu.shares));
        }
      }
      if (resources->pids && resources->pids->limit > 0 && has("pids.max")) {
        writeValue(folder + "/pids.max", std::to_string(resources->pids->limit));
      }
    }
  } catch (...) {
    group.remove();
    throw;
  }
  return group;
}

void ContainerCgroup::addProcess(pid_t pid) const {
  for (const auto& folder : folders_) writeValue(folder + "/cgroup.procs", std::to_string(pid));
}

bool ContainerCgroup::addCurrentThread() const {
  for (const auto& folder : folders_) {
    if (!exists(folder + "/tasks")) return false;
  }
  const auto tid = static_cast<pid_t>(::gettid());
  for (const auto& folder : folders_) writeValue(folder + "/tasks", std::to_string(tid));
  return true;
}

void ContainerCgroup::remove() noexcept {
  for (const auto& folder : folders_) {
    // Processes killed a moment ago may still be leaving the group.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (::rmdir(folder.c_str()) == 0 || errno == ENOENT) break;
      if (errno != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  folders_.clear();
}

}  // namespace boxhaven::vevader
