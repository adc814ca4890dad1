#include "tests/Vevader/AgentMachine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace boxhaven::testing {

namespace {

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + output);
  }
  return output;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The controllers the machine gets, and this process's cgroup in each.
const std::vector<std::string> kControllers = {"memory", "cpu", "cpuacct", "pids"};
std::map<std::string, std::string> ownCgroups() {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find(':');
    const auto b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::stringstream names(line.substr(a + 1, b - a - 1));
    std::string name;
    while (std::getline(names, name, ',')) out[name] = line.substr(b + 1);
  }
  return out;
}

}  // namespace

fs::path buildRootImage(const std::string& name, const std::vector<std::pair<std::string, fs::path>>& extras) {
  const fs::path dir = fs::temp_directory_path() / ("vevader-" + name + "." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "stage");
  const fs::path stage = dir / "stage";
  for (const char* d : {"bin", "sbin", "etc", "proc", "sys", "dev", "tmp", "run", "root", "home/tester",
                        "usr/bin", "var"}) {
    fs::create_directories(stage / d);
  }
  fs::permissions(stage / "tmp", fs::perms(01777));
  for (const auto& [inImage, hostFile] : extras) {
    fs::create_directories((stage / inImage.substr(1)).parent_path());
    fs::copy_file(hostFile, stage / inImage.substr(1));
  }
  fs::copy_file("/bin/busybox", stage / "bin/busybox");
  std::stringstream applets(run("/bin/busybox --list"));
  std::string applet;
  while (applets >> applet) {
    if (applet == "busybox") continue;  // a link named busybox would replace the binary
    std::error_code ec;
    fs::create_symlink("busybox", stage / "bin" / applet, ec);
  }
  std::ofstream(stage / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                         "tester:x:1000:1000:tester:/home/tester:/bin/sh\n";
  std::ofstream(stage / "etc/group") << "root:x:0:\ntester:x:1000:\nextra:x:2000:tester\n";
  ::chown((stage / "home/tester").c_str(), 1000, 1000);
  run("tar -C " + quote(stage.string()) + " --numeric-owner -cf " + quote((dir / "layer.tar").string()) + " .");
  run(std::string(CORVEX_BINARY_DIR) + "/bin/boxhaven ext4 build --capacity 134217728 --out " +
      quote((dir / "root.ext4").string()) + " " + quote((dir / "layer.tar").string()));
  fs::remove_all(stage);
  static std::vector<fs::path> made;
  if (made.empty()) {
    std::atexit([] {
      std::error_code ec;
      for (const auto& folder : made) fs::remove_all(folder, ec);
    });
  }
  made.push_back(dir);
  return dir / "root.ext4";
}

namespace {

// The busybox root: built once per test process with our ext4 formatter.
const fs::path& baseImage() {
  static const fs::path image = buildRootImage("root", {});
  return image;
}

}  // namespace

std::string missingPrivilege() {
  if (::geteuid() != 0) return "needs root for namespaces, mounts and loop devices";
  if (::access("/usr/bin/unshare", X_OK) != 0) return "needs unshare(1)";
  if (::access("/bin/busybox", X_OK) != 0) return "needs busybox-static";
  return "";
}

std::string agentPath() { return std::string(CORVEX_BINARY_DIR) + "/bin/vevader"; }

AgentMachine::AgentMachine() {
  char templ[] = "/tmp/vvm.XXXXXX";
  if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  fs::create_directories(vsockDir());
  fs::create_directories(sharesDir());
  cgroupName_ = "vevader-test-" + std::to_string(::getpid()) + "-" + fs::path(templ).filename().string().substr(4);
  (void)baseImage();

  const std::string controllers = "memory cpu cpuacct pids";
  std::string script =
      "set -e\n"
      "for c in " + controllers + "; do\n"
      "  base=$(awk -F: -v c=$c '{n=split($2,a,\",\"); for(i=1;i<=n;i++) if(a[i]==c) print $3}' /proc/self/cgroup)\n"
      "  d=/sys/fs/cgroup/$c$base/$CG; mkdir -p \"$d\"; echo $$ > \"$d/cgroup.procs\"\n"
      "done\n"
      "exec unshare --mount --pid --fork --kill-child --net --uts --ipc --cgroup --mount-proc "
      "--propagation private env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin M=\"$M\" AGENT=\"$AGENT\" "
      "C=\"" + controllers + "\" sh -c '\n"
      "  set -e\n"
      "  mount -t tmpfs -o mode=755 tmpfs /run\n"
      "  mkdir -p /run/.machine; mount --bind \"$M\" /run/.machine\n"
      "  mount -t tmpfs -o mode=755 cgroup /sys/fs/cgroup\n"
      "  for c in $C; do mkdir -p /sys/fs/cgroup/$c; mount -t cgroup -o $c cgroup /sys/fs/cgroup/$c; done\n"
      "  exec env -i BOXHAVEN_MACHINE_DIR=/run/.machine PATH=/usr/sbin:/usr/bin:/sbin:/bin \"$AGENT\"'\n";
  const std::string machine = (dir_ / "machine").string();
  const std::string log = (dir_ / "console.log").string();
  const std::string agent = agentPath();
  std::vector<std::string> env = {"M=" + machine, "AGENT=" + agent, "CG=" + cgroupName_,
                                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string shell = "/bin/bash", dashC = "-c";
  std::vector<char*> argv = {shell.data(), dashC.data(), script.data(), nullptr};
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(vsockDir() / "g1024")) {
    if (std::chrono::steady_clock::now() > deadline || !alive()) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      throw std::runtime_error("the agent did not start listening:\n" + text.str());
    }
    ::usleep(10000);
  }
}

AgentMachine::~AgentMachine() {
  if (pid_ > 0) {
    // unshare outlives SIGTERM; SIGKILL takes the PID namespace down with it (--kill-child).
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  for (const auto& device : loopDevices_) {
    (void)!::system(("losetup -d " + device + " >/dev/null 2>&1").c_str());
  }
  const auto own = ownCgroups();
  for (const auto& c : kControllers) {
    const auto it = own.find(c);
    if (it == own.end()) continue;
    const fs::path root = fs::path("/sys/fs/cgroup") / c / it->second.substr(1) / cgroupName_;
    // The machine's processes may take a moment to leave.
    for (int attempt = 0; attempt < 50 && fs::exists(root); ++attempt) {
      (void)!::system(("find " + quote(root.string()) + " -depth -type d -exec rmdir {} + 2>/dev/null").c_str());
      if (fs::exists(root)) ::usleep(20000);
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path AgentMachine::cgroupPath(const std::string& controller, const std::string& relative) const {
  const auto own = ownCgroups();
  return fs::path("/sys/fs/cgroup") / controller / own.at(controller).substr(1) / cgroupName_ / relative;
}

std::string AgentMachine::attachRootImage() {
  const fs::path copy = dir_ / ("root" + std::to_string(loopDevices_.size()) + ".ext4");
  run("cp --sparse=always " + quote(baseImage().string()) + " " + quote(copy.string()));
  std::string device = run("losetup -f --show " + quote(copy.string()));
  while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
  loopDevices_.push_back(device);
  return device;
}

bool AgentMachine::alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

pid_t AgentMachine::agentPid() const {
  // unshare forked the machine's PID 1, which exec'd the agent.
  std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  pid_t child = -1;
  children >> child;
  return child;
}

std::unique_ptr<Vevader> AgentMachine::connect() const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (vsockDir() / "g1024").string();
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to the agent failed: " + std::string(std::strerror(errno)));
  }
  return std::make_unique<Vevader>(fd);
}

StreamPort::StreamPort(const fs::path& vsockDir, std::uint32_t port)
    : path_(vsockDir / ("h" + std::to_string(port))), port_(port) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  ::unlink(path_.c_str());
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 4) != 0) {
    throw std::runtime_error("cannot listen on " + path_.string());
  }
}

StreamPort::~StreamPort() {
  if (connection_ >= 0) ::close(connection_);
  if (listener_ >= 0) ::close(listener_);
  ::unlink(path_.c_str());
}

bool StreamPort::accept(int timeoutMs) {
  if (connection_ >= 0) return true;
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_ >= 0;
}

void StreamPort::write(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(connection_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("write to stream failed");
    done += static_cast<std::size_t>(n);
  }
}

std::string StreamPort::readUntil(const std::string& needle, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!accept(timeoutMs)) return received_;
  char buffer[4096];
  while (needle.empty() || received_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{connection_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
    const ssize_t n = ::read(connection_, buffer, sizeof(buffer));
    if (n <= 0) break;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return received_;
}

std::string StreamPort::readAll(int timeoutMs) { return readUntil("", timeoutMs); }

std::uint32_t nextPort() {
  static std::atomic<std::uint32_t> next{0x10000000};
  return next++;
}

RunResult runProcess(Vevader& agent, const AgentMachine& machine, const std::string& id,
                     const std::optional<std::string>& containerID, const oci::Spec& spec,
                     const std::string& input) {
  StreamPort in(machine.vsockDir(), nextPort());
  StreamPort out(machine.vsockDir(), nextPort());
  StreamPort err(machine.vsockDir(), nextPort());
  agent.createProcess(id, containerID, in.port(), out.port(), err.port(), std::nullopt, spec,
                      std::nullopt);
  RunResult result;
  struct Delete {
    Vevader& agent;
    const std::string& id;
    const std::optional<std::string>& containerID;
    ~Delete() {
      try {
        agent.deleteProcess(id, containerID);
      } catch (...) {
      }
    }
  } cleanup{agent, id, containerID};
  if (!in.accept() || !out.accept() || !err.accept()) throw std::runtime_error("streams not dialled");
  agent.startProcess(id, containerID);
  if (!input.empty()) in.write(input);
  agent.closeProcessStdin(id, containerID);
  std::string errText;
  std::thread errReader([&] { errText = err.readAll(); });
  result.out = out.readAll();
  errReader.join();
  result.err = errText;
  result.exitCode = agent.waitProcess(id, containerID, 30).exitCode;
  return result;
}

oci::Spec agentSpec(std::vector<std::string> args) {
  oci::Spec spec;
  oci::Process process;
  process.args = std::move(args);
  process.cwd = "/";
  process.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  spec.process = process;
  return spec;
}

oci::Spec containerSpec(const std::string& id, std::vector<std::string> args) {
  oci::Spec spec = agentSpec(std::move(args));
  spec.hostname = id;
  spec.root = oci::Root{"/run/container/" + id + "/rootfs", false};
  spec.process->capabilities = oci::LinuxCapabilities{};
  const std::vector<std::string> caps = {
      "CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FSETID",  "CAP_FOWNER",         "CAP_MKNOD",
      "CAP_NET_RAW", "CAP_SETGID",      "CAP_SETUID",  "CAP_SETFCAP",        "CAP_SETPCAP",
      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT", "CAP_KILL", "CAP_AUDIT_WRITE"};
  spec.process->capabilities->bounding = caps;
  spec.process->capabilities->effective = caps;
  spec.process->capabilities->permitted = caps;
  spec.mounts = {
      {"proc", "proc", "/proc", {}, std::nullopt, std::nullopt},
      {"sysfs", "sysfs", "/sys", {"nosuid", "noexec", "nodev"}, std::nullopt, std::nullopt},
      {"devtmpfs", "none", "/dev", {"nosuid", "mode=755"}, std::nullopt, std::nullopt},
      {"mqueue", "mqueue", "/dev/mqueue", {"nosuid", "noexec", "nodev"}, std::nullopt, std::nullopt},
      {"tmpfs", "tmpfs", "/dev/shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}, std::nullopt, std::nullopt},
      {"cgroup2", "none", "/sys/fs/cgroup", {"nosuid", "noexec", "nodev"}, std::nullopt, std::nullopt},
      {"devpts", "devpts", "/dev/pts", {"nosuid", "noexec", "newinstance", "gid=5", "mode=0620", "ptmxmode=0666"}, std::nullopt, std::nullopt},
  };
  oci::Linux linux;
  linux.cgroupsPath = "/container/" + id;
  linux.namespaces = {{oci::LinuxNamespaceType::cgroup, ""}, {oci::LinuxNamespaceType::ipc, ""},
                      {oci::LinuxNamespaceType::mount, ""},  {oci::LinuxNamespaceType::pid, ""},
                      {oci::LinuxNamespaceType::uts, ""}};
  linux.maskedPaths = {"/proc/asound", "/proc/acpi", "/proc/kcore", "/proc/keys", "/proc/latency_stats",
                       "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug", "/proc/scsi",
                       "/sys/firmware", "/sys/devices/virtual/powercap"};
  linux.readonlyPaths = {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};
  oci::LinuxResources resources;
  resources.memory = oci::LinuxMemory{};
  resources.memory->limit = 256 << 20;
  resources.cpu = oci::LinuxCPU{};
  resources.cpu->quota = 100000;
  resources.cpu->period = 100000;
  linux.resources = resources;
  spec.linux = linux;
  return spec;
}

}  // namespace boxhaven::testing
