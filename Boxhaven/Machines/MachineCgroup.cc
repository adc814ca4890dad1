#include "Boxhaven/Machines/MachineCgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "Boxhaven/Machines/MachineDeviceFilter.h"
#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven {

namespace {
namespace fs = std::filesystem;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeFile(const fs::path& path, const std::string& value) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open(" + path.string() + ")");
  if (::write(fd.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
    throw std::system_error(errno, std::generic_category(),
                            "write(" + path.string() + ", " + value + ")");
  }
}

std::set<std::string> knownControllers() {
  std::set<std::string> names;
  std::ifstream in("/proc/cgroups");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find('\t')));
  }
  return names;
}

std::string trimmed(std::string value) {
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

// Creates each missing folder from `base` down to `relative`. A cpuset folder starts without CPUs
// or memory nodes and takes no tasks until it has some; another helper or thread may have just
// made a folder and not filled it yet, so every level that is still empty gets its parent's.
void makeFolders(const fs::path& base, const fs::path& relative, bool cpuset,
                 std::vector<fs::path>& created) {
  fs::path current = base;
  for (const auto& component : relative) {
    fs::path next = current / component;
    if (::mkdir(next.c_str(), 0755) == 0) {
      created.push_back(next);
    } else if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "mkdir(" + next.string() + ")");
    }
    if (cpuset) {
      for (const char* file : {"cpuset.cpus", "cpuset.mems"}) {
        if (!trimmed(readFile(next / file)).empty()) continue;
        const std::string value = trimmed(readFile(current / file));
        if (!value.empty()) writeFile(next / file, value);
      }
    }
    current = next;
  }
}

std::string deviceRuleText(const DeviceRule& rule) {
  std::string text(1, rule.type);
  text += ' ' + std::to_string(rule.major) + ':' +
          (rule.minor < 0 ? std::string("*") : std::to_string(rule.minor));
  text += rule.write ? " rwm" : " rm";
  return text;
}

void applyV1(const CgroupHierarchy& hierarchy, const fs::path& dir, const CgroupLimits& limits) {
  if (hierarchy.has("cpu")) {
    writeFile(dir / "cpu.cfs_period_us", "100000");
    writeFile(dir / "cpu.cfs_quota_us", std::to_string(std::int64_t{limits.cpus} * 100000));
  }
  if (hierarchy.has("memory")) {
    writeFile(dir / "memory.limit_in_bytes", std::to_string(limits.memoryInBytes));
    // Without swap accounting the file is absent and there is no swap to escape to.
    if (fs::exists(dir / "memory.memsw.limit_in_bytes")) {
      writeFile(dir / "memory.memsw.limit_in_bytes", std::to_string(limits.memoryInBytes));
    }
  }
  if (hierarchy.has("devices")) {
    writeFile(dir / "devices.deny", "a");
    for (const auto& rule : limits.devices) writeFile(dir / "devices.allow", deviceRuleText(rule));
  }
}

void applyV2(const fs::path& dir, const CgroupLimits& limits) {
  writeFile(dir / "cpu.max", std::to_string(std::int64_t{limits.cpus} * 100000) + " 100000");
  writeFile(dir / "memory.max", std::to_string(limits.memoryInBytes));
  if (fs::exists(dir / "memory.swap.max")) writeFile(dir / "memory.swap.max", "0");
  attachDeviceFilter(dir, limits.devices);
}

void killAll(const fs::path& dir) {
  std::error_code error;
  if (fs::exists(dir / "cgroup.kill", error)) {
    try {
      writeFile(dir / "cgroup.kill", "1");
      return;
    } catch (const std::system_error&) {
    }
  }
  std::istringstream procs(readFile(dir / "cgroup.procs"));
  pid_t pid;
  while (procs >> pid) ::kill(pid, SIGKILL);
}

bool removeTree(const fs::path& root) noexcept {
  try {
    std::error_code error;
    if (!fs::exists(root, error)) return true;
    std::vector<fs::path> folders{root};
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory(error) && !it->is_symlink(error)) folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
      return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    bool removedAll = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (const auto& folder : folders) {
      // A machine's cgroups are usually empty by now: its init is reaped only after every
      // process of its PID namespace is gone.
      if (::rmdir(folder.c_str()) == 0) continue;
      killAll(folder);
      // Killed processes leave their cgroup only once they are gone.
      while (::rmdir(folder.c_str()) != 0 && errno == EBUSY &&
             std::chrono::steady_clock::now() < deadline) {
        killAll(folder);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (fs::exists(folder, error)) removedAll = false;
    }
    return removedAll;
  } catch (...) {
    return false;
  }
}
}  // namespace

bool CgroupHierarchy::has(const std::string& controller) const {
  const auto parts = split(options, ',');
  return std::find(parts.begin(), parts.end(), controller) != parts.end();
}

CgroupLayout CgroupLayout::host() {
  CgroupLayout layout;
  const auto controllers = knownControllers();
  std::set<std::string> seenDevices;
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    const auto before = split(line.substr(0, separator), ' ');
    const auto after = split(line.substr(separator + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    const std::string& fstype = after[0];
    if (fstype != "cgroup" && fstype != "cgroup2") continue;
    if (!seenDevices.insert(before[2]).second) continue;
    CgroupHierarchy hierarchy;
    hierarchy.mountPoint = before[4];
    hierarchy.unified = fstype == "cgroup2";
    hierarchy.name = hierarchy.mountPoint.filename().string();
    if (hierarchy.unified) {
      std::istringstream names(readFile(hierarchy.mountPoint / "cgroup.controllers"));
      std::string name;
      while (names >> name) hierarchy.options += (hierarchy.options.empty() ? "" : ",") + name;
    } else {
      std::string options;
      for (const auto& option : split(after[2], ',')) {
        if (controllers.count(option) || option.rfind("name=", 0) == 0) {
          options += (options.empty() ? "" : ",") + option;
        }
      }
      hierarchy.options = options;
    }
    layout.hierarchies.push_back(std::move(hierarchy));
  }
  std::ifstream own("/proc/self/cgroup");
  while (std::getline(own, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string names = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    for (auto& hierarchy : layout.hierarchies) {
      if (hierarchy.unified ? names.empty() : names == hierarchy.options) hierarchy.ownPath = path;
    }
  }
  for (const auto& hierarchy : layout.hierarchies) {
    if (hierarchy.unified && hierarchy.has("memory")) layout.v2 = true;
  }
  if (layout.v2) {
    std::erase_if(layout.hierarchies, [](const CgroupHierarchy& h) { return !h.unified; });
    for (auto& hierarchy : layout.hierarchies) hierarchy.name.clear();
  }
  return layout;
}

MachineCgroup MachineCgroup::create(const CgroupLayout& layout, const std::string& parent,
                                    const std::string& name, const CgroupLimits& limits) {
  MachineCgroup cgroup;
  cgroup.v2_ = layout.v2;
  std::vector<fs::path> created;
  try {
    for (const auto& hierarchy : layout.hierarchies) {
      fs::path relative = layout.v2 ? fs::path(parent) : hierarchy.ownPath.relative_path() / parent;
      if (layout.v2) {
        // Controllers reach a cgroup only through every ancestor's subtree_control.
        fs::path current = hierarchy.mountPoint;
        makeFolders(hierarchy.mountPoint, relative, false, created);
        for (const auto& component : relative) {
          for (const char* controller : {"+cpu", "+memory", "+pids"}) {
            try {
              writeFile(current / "cgroup.subtree_control", controller);
            } catch (const std::system_error&) {
              if (std::string(controller) != "+pids") throw;
            }
          }
          current /= component;
        }
      } else {
        makeFolders(hierarchy.mountPoint, relative, hierarchy.has("cpuset"), created);
      }
      makeFolders(hierarchy.mountPoint, relative / name, !layout.v2 && hierarchy.has("cpuset"),
                  created);
      const fs::path dir = hierarchy.mountPoint / relative / name;
      cgroup.paths_.push_back(dir);
      if (hierarchy.has("memory") && cgroup.memoryPath_.empty()) cgroup.memoryPath_ = dir;
      if (layout.v2) {
        applyV2(dir, limits);
      } else {
        applyV1(hierarchy, dir, limits);
      }
    }
  } catch (...) {
    remove(cgroup.paths_);
    // Folders made above the machine's are shared by other machines: remove them only if empty.
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
    throw;
  }
  return cgroup;
}

void MachineCgroup::attach(pid_t pid) const {
  for (const auto& path : paths_) writeFile(path / "cgroup.procs", std::to_string(pid));
}

std::uint64_t MachineCgroup::oomKills() const {
  const std::string text = readFile(memoryPath_ / (v2_ ? "memory.events" : "memory.oom_control"));
  std::istringstream lines(text);
  std::string key;
  std::uint64_t value = 0;
  while (lines >> key >> value) {
    if (key == "oom_kill") return value;
  }
  return 0;
}

bool MachineCgroup::destroy() noexcept {
  const bool removed = remove(paths_);
  paths_.clear();
  return removed;
}

bool MachineCgroup::remove(const std::vector<fs::path>& paths) noexcept {
  bool removedAll = true;
  for (const auto& path : paths) removedAll = removeTree(path) && removedAll;
  return removedAll;
}

}  // namespace boxhaven
