// Machines of the local backend booted with the test agent: lifecycle, limits, devices, shares,
// boot log and clean-up.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenExtras/AllocatorError.h"
#include "MachineFixture.h"

extern char** environ;

namespace boxhaven::testing {
namespace {
namespace fs = std::filesystem;
using State = VirtualMachineInstanceState;
using Code = BoxhavenError::Code;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

template <typename Body>
void expectError(Body body, Code code, const std::string& message, const char* what) {
  try {
    body();
    ADD_FAILURE() << what << ": no error";
  } catch (const BoxhavenError& error) {
    EXPECT_EQ(error.code(), code) << what << ": " << error.what();
    EXPECT_EQ(error.message(), message) << what;
  }
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether a loop device is bound to a file.
bool loopBound(const std::string& device) {
  return fs::exists("/sys/block/" + fs::path(device).filename().string() + "/loop/backing_file");
}

// The loop devices bound to `file`.
int loopsBoundTo(const fs::path& file) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/sys/block")) {
    std::ifstream backing(entry.path() / "loop" / "backing_file");
    std::string path;
    if (std::getline(backing, path) && path == fs::canonical(file).string()) ++count;
  }
  return count;
}

bool mountedUnder(const fs::path& folder) {
  return slurp("/proc/self/mountinfo").find(folder.string()) != std::string::npos;
}

// Everything a stopped machine must have let go of.
void expectNothingLeft(const LocalMachineInstance& machine,
                       const LocalMachineInstance::Resources& held) {
  ASSERT_GT(held.pid, 0);
  EXPECT_TRUE(processGone(held.pid)) << "the machine's init still runs";
  for (const auto& loop : held.loopDevices) {
    // Auto-clear frees the device once its last holder is gone, which may lag the exit a little.
    for (int i = 0; i < 200 && loopBound(loop); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(loopBound(loop)) << loop << " still bound";
  }
  for (const auto& cgroup : held.cgroups) EXPECT_FALSE(fs::exists(cgroup)) << cgroup;
  EXPECT_TRUE(fs::is_empty(machine.runFolder() / "vsock")) << "socket files left";
  EXPECT_FALSE(mountedUnder(machine.runFolder())) << "mounts left in the host's namespace";
}

TEST_F(MachineTest, StartStopStatesAndErrors) {
  auto machine = create(VMConfiguration{});
  EXPECT_EQ(machine->state(), State::stopped);
  EXPECT_EQ(machine->agent(), nullptr);
  expectError([&] { machine->stop(); }, Code::invalidState, "vm is not running", "stop first");
  expectError([&] { machine->pause(); }, Code::unsupported, "pause", "pause");

  machine->start();
  EXPECT_EQ(machine->state(), State::running);
  ASSERT_NE(machine->agent(), nullptr);
  EXPECT_EQ(machine->agent()->getenv("BOXHAVEN_MACHINE_DIR"), "/run/.machine");
  EXPECT_EQ(machine->agent()->getenv("PATH"), "/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(probe(*machine, "pid"), "1") << "the agent is PID 1 of its own namespace";
  expectError([&] { machine->start(); }, Code::invalidState,
              "virtual machine is not stopped running", "second start");

  // The first connection's calls keep working while others are dialled.
  auto second = machine->dialAgent();
  second->writeFile("/tmp/x", "written", WriteFileFlags{}, 0600);
  EXPECT_EQ(machine->agent()->stat("/", "/tmp/x").size, 7);
  EXPECT_EQ(second->kill(999999, 0), -ESRCH);
  second->close();

  const auto held = machine->resources();
  machine->stop();
  EXPECT_EQ(machine->state(), State::stopped);
  EXPECT_EQ(machine->agent(), nullptr);
  expectNothingLeft(*machine, held);
  expectError([&] { machine->stop(); }, Code::invalidState, "vm is not running", "second stop");

  // A stopped machine starts again from scratch.
  machine->start();
  EXPECT_EQ(probe(*machine, "read:/tmp/x"), "error ENOENT") << "a new run has a fresh /tmp";
  machine->stop();

  // The init filesystem's device is the backend's: it goes with the backend and its machines.
  EXPECT_EQ(loopsBoundTo(testInitfs()), 1);
  machine.reset();
  backend_.reset();
  for (int i = 0; i < 200 && loopsBoundTo(testInitfs()) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(loopsBoundTo(testInitfs()), 0);
}

TEST_F(MachineTest, MachinesStartConcurrentlyAndDroppingOneReleasesIt) {
  std::vector<std::shared_ptr<LocalMachineInstance>> machines;
  for (int i = 0; i < 3; ++i) machines.push_back(create(VMConfiguration{}));
  std::vector<std::thread> starters;
  for (auto& machine : machines) {
    starters.emplace_back([&machine] {
      try {
        machine->start();
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
    });
  }
  for (auto& starter : starters) starter.join();
  std::set<pid_t> pids;
  for (auto& machine : machines) {
    EXPECT_EQ(machine->state(), State::running);
    EXPECT_EQ(probe(*machine, "pid"), "1");
    pids.insert(machine->resources().pid);
  }
  EXPECT_EQ(pids.size(), 3u) << "each machine has its own init";

  // A machine dropped while running is stopped and releases what it held.
  const auto held = machines.back()->resources();
  const fs::path runFolder = machines.back()->runFolder();
  machines.pop_back();
  EXPECT_TRUE(processGone(held.pid));
  for (const auto& cgroup : held.cgroups) EXPECT_FALSE(fs::exists(cgroup)) << cgroup;
  EXPECT_FALSE(fs::exists(runFolder));
  for (auto& machine : machines) {
    EXPECT_EQ(probe(*machine, "pid"), "1") << "the others run on";
    machine->stop();
  }
}

TEST_F(MachineTest, RequestsAreReducedToTheHostAndEnforced) {
  VMConfiguration huge;
  huge.cpus = 100000;
  huge.memoryInBytes = std::uint64_t{1} << 60;
  auto big = create(huge);
  EXPECT_EQ(big->configuration().cpus, static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(big->configuration().memoryInBytes % (1 << 20), 0u);
  EXPECT_LE(
      big->configuration().memoryInBytes,
      static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE) + (1 << 20));

  VMConfiguration tiny;
  tiny.cpus = 1;
  tiny.memoryInBytes = 1;
  EXPECT_EQ(create(tiny)->configuration().memoryInBytes, std::uint64_t{1} << 20);

  VMConfiguration limited;
  limited.cpus = 1;
  limited.memoryInBytes = std::uint64_t{64} << 20;
  auto machine = create(limited);
  machine->start();
  const auto held = machine->resources();
  ASSERT_FALSE(held.cgroups.empty());
  bool v2 = held.cgroups.size() == 1;
  if (!v2) {
    // Seen from inside, the machine's cgroup is the root of its hierarchies.
    EXPECT_EQ(probe(*machine, "read:/sys/fs/cgroup/memory/memory.limit_in_bytes"), "67108864\n");
    EXPECT_EQ(probe(*machine, "read:/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), "100000\n");
  } else {
    EXPECT_EQ(probe(*machine, "read:/sys/fs/cgroup/memory.max"), "67108864\n");
  }
  EXPECT_EQ(probe(*machine, "read:/proc/self/cgroup").find("boxhaven"), std::string::npos)
      << "the cgroup namespace hides the host's hierarchy";

  EXPECT_EQ(probe(*machine, "alloc:16"), "exited 0");
  EXPECT_EQ(machine->oomKills(), 0u);
  EXPECT_EQ(probe(*machine, "alloc:256"), "signal 9") << "an allocation beyond the limit is killed";
  EXPECT_GE(machine->oomKills(), 1u);
  EXPECT_EQ(machine->state(), State::running) << "the agent itself survives";
  machine->stop();
  expectNothingLeft(*machine, held);
}

TEST_F(MachineTest, BlockDevicesInAttachmentOrderAndReadOnly) {
  const fs::path first = folder_->path() / "first.ext4";
  const fs::path second = folder_->path() / "second.ext4";
  buildImage(first, {{"/id", "first"}});
  buildImage(second, {{"/id", "second"}});
  VMConfiguration configuration;
  configuration.mountsByID["c1"] = {
      Mount::block("ext4", first.string(), "/"),
      Mount::any("tmpfs", "tmpfs", "/tmp"),
      Mount::block("ext4", second.string(), "/data", {"ro"}),
  };
  auto machine = create(configuration);
  const auto registry = machine->mounts();
  ASSERT_EQ(registry.at("c1").size(), 3u);
  EXPECT_EQ(registry.at("c1")[0].source, "/dev/vdb");
  EXPECT_EQ(registry.at("c1")[1].source, "tmpfs");
  EXPECT_EQ(registry.at("c1")[2].source, "/dev/vdc");
  EXPECT_EQ(registry.at("c1")[2].options, std::vector<std::string>{"ro"});

  machine->start();
  EXPECT_EQ(probe(*machine, "ls:/dev"),
            "console,fd,full,null,ptmx,pts,random,shm,stderr,stdin,stdout,tty,urandom,vda,vdb,vdc,"
            "zero");
  EXPECT_EQ(probe(*machine, "mount:/dev/vdb:/tmp/b:ext4:rw"), "ok");
  EXPECT_EQ(probe(*machine, "read:/tmp/b/id"), "first");
  EXPECT_EQ(probe(*machine, "write:/tmp/b/new:data"), "ok");
  EXPECT_EQ(probe(*machine, "mount:/dev/vdc:/tmp/c:ext4:ro"), "ok");
  EXPECT_EQ(probe(*machine, "read:/tmp/c/id"), "second");
  EXPECT_EQ(probe(*machine, "write:/tmp/c/new:data"), "error EROFS");
  EXPECT_NE(probe(*machine, "writedev:/dev/vdc"), "ok") << "a read-only device takes no writes";
  EXPECT_NE(probe(*machine, "writedev:/dev/vda"), "ok") << "the init filesystem is read-only";
  EXPECT_EQ(probe(*machine, "write:/sbin/x:data"), "error EROFS") << "the root is read-only";
  machine->stop();
}

TEST_F(MachineTest, TooManyBlockDevicesAndUnusableConfigurationsFailCreation) {
  VMConfiguration many;
  for (int i = 0; i < 26; ++i) many.mountsByID["c"].push_back(Mount::block("ext4", "/d", "/"));
  EXPECT_THROW(create(many), AllocatorError) << "vda is the init filesystem: 25 letters remain";
  many.mountsByID["c"].pop_back();
  EXPECT_EQ(create(many)->mounts().at("c").back().source, "/dev/vdz");

  VMConfiguration nbd;
  nbd.mountsByID["c"] = {Mount::block("ext4", "nbd://host/disk", "/")};
  EXPECT_THROW(
      try { create(nbd); } catch (const BoxhavenError& error) {
        EXPECT_EQ(error.code(), Code::unsupported);
        throw;
      },
      BoxhavenError);
  VMConfiguration badOption;
  badOption.mountsByID["c"] = {Mount::block("ext4", "/d", "/", {}, {"vzTimeout=1"})};
  expectError([&] { create(badOption); }, Code::invalidArgument,
              "unknown vmm option encountered: vzTimeout", "disk option");
  VMConfiguration missingShare;
  missingShare.mountsByID["c"] = {Mount::share("/no/such/folder", "/s")};
  expectError([&] { create(missingShare); }, Code::notFound,
              "directory /no/such/folder does not exist", "share");
  VMConfiguration nested;
  nested.nestedVirtualization = true;
  expectError([&] { create(nested); }, Code::unsupported,
              "nested virtualization is not supported on the platform", "nested");
  struct PlainInterface final : Interface {
    CIDRv4 ipv4Address() const override { return CIDRv4("192.168.64.2/24"); }
    std::optional<IPv4Address> ipv4Gateway() const override { return std::nullopt; }
    std::optional<MACAddress> macAddress() const override { return std::nullopt; }
  };
  VMConfiguration plain;
  plain.interfaces.push_back(std::make_shared<PlainInterface>());
  expectError([&] { create(plain); }, Code::invalidArgument,
              "interface type not supported by this machine backend", "interface");
}

TEST_F(MachineTest, SharesAppearByTag) {
  const fs::path writable = folder_->path() / "writable";
  const fs::path readOnly = folder_->path() / "readonly";
  fs::create_directories(writable);
  fs::create_directories(readOnly);
  std::ofstream(readOnly / "file") << "host data";
  VMConfiguration configuration;
  configuration.mountsByID["c1"] = {Mount::share(writable.string(), "/w"),
                                    Mount::share(readOnly.string(), "/r", {"ro"})};
  auto machine = create(configuration);
  const std::string writableTag = tagHash(writable.string());
  const std::string readOnlyTag = tagHash(readOnly.string());
  EXPECT_EQ(machine->mounts().at("c1")[0].source, writableTag);
  machine->start();
  const std::string shares = "/run/.machine/virtiofs/";
  EXPECT_EQ(probe(*machine, "read:" + shares + readOnlyTag + "/file"), "host data");
  EXPECT_EQ(probe(*machine, "write:" + shares + readOnlyTag + "/new:x"), "error EROFS");
  EXPECT_EQ(probe(*machine, "write:" + shares + writableTag + "/new:from guest"), "ok");
  EXPECT_EQ(slurp(writable / "new"), "from guest");
  EXPECT_EQ(probe(*machine, "ls:/run/.machine"), "virtiofs,vsock");
  machine->stop();
}

TEST_F(MachineTest, BootLogCapturesTheConsole) {
  const fs::path log = folder_->path() / "bootlog.log";
  std::ofstream(log) << "earlier run\n";
  VMConfiguration configuration;
  configuration.bootLog = BootLog::file(log, true);
  auto machine = create(configuration);
  machine->start();
  machine->stop();
  const std::string text = slurp(log);
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u) << "appended, not replaced";
  EXPECT_NE(text.find("test agent pid 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("test agent stderr\n"), std::string::npos) << text;

  // An open handle works the same; the caller keeps its own descriptor.
  const fs::path handleLog = folder_->path() / "handle.log";
  const int fd = ::open(handleLog.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  configuration.bootLog = BootLog::fileHandle(fd);
  ::close(fd);
  auto second = create(configuration);
  second->start();
  second->stop();
  EXPECT_NE(slurp(handleLog).find("test agent pid 1"), std::string::npos);

  // Without a boot log the console goes nowhere and the machine still runs.
  auto quiet = create(VMConfiguration{});
  quiet->start();
  EXPECT_EQ(probe(*quiet, "pid"), "1");
  quiet->stop();
}

TEST_F(MachineTest, AgentListeningLateStillConnects) {
  backend_.reset();  // one backend per run root
  auto backend = makeBackend({"--listen-delay-ms", "3000"});
  auto machine = create(VMConfiguration{}, backend.get());
  const auto begin = std::chrono::steady_clock::now();
  machine->start();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(probe(*machine, "pid"), "1");
  machine->stop();
}

TEST_F(MachineTest, AgentThatNeverListensTimesOutAndLeavesNothing) {
  backend_.reset();  // one backend per run root
  auto backend = makeBackend({"--listen-delay-ms", "60000"});
  auto machine = create(VMConfiguration{}, backend.get());
  expectError([&] { machine->start(); }, Code::timeout,
              "failed to get a connection to agent socket", "start");
  EXPECT_EQ(machine->state(), State::stopped);
  EXPECT_TRUE(fs::is_empty(machine->runFolder() / "vsock"));
}

TEST_F(MachineTest, AgentDeathStopsTheMachine) {
  auto machine = create(VMConfiguration{});
  machine->start();
  const auto held = machine->resources();
  EXPECT_EQ(probe(*machine, "exit"), "exiting");
  for (int i = 0; i < 400 && machine->state() != State::stopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(machine->state(), State::stopped);
  ASSERT_TRUE(machine->agentExitStatus().has_value());
  EXPECT_TRUE(WIFEXITED(*machine->agentExitStatus()));
  EXPECT_EQ(WEXITSTATUS(*machine->agentExitStatus()), 7);
  EXPECT_EQ(machine->agent(), nullptr);
  expectNothingLeft(*machine, held);
  expectError([&] { machine->stop(); }, Code::invalidState, "vm is not running", "stop");
}

TEST_F(MachineTest, InitFilesystemWithoutAgentFailsToStart) {
  const fs::path empty = folder_->path() / "empty-initfs.ext4";
  buildImage(empty, {{"/proc/.keep", ""},
                     {"/sys/.keep", ""},
                     {"/dev/.keep", ""},
                     {"/run/.keep", ""},
                     {"/tmp/.keep", ""}});
  backend_.reset();
  Kernel kernel(folder_->path() / "vmlinux", SystemPlatform::native(), {});
  std::ofstream(kernel.path) << "k";
  LocalMachineBackend backend(kernel, Mount::block("ext4", empty.string(), "/"),
                              folder_->path() / "run");
  auto machine = backend.create(StandardVMConfig(VMConfiguration{}));
  try {
    machine->start();
    FAIL() << "there is no agent to run";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_NE(std::string(error.what()).find("execve(/sbin/vevader)"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(machine->state(), State::stopped);
}

TEST_F(MachineTest, SecondHelperOnTheSameRunRootIsRefused) {
  try {
    makeBackend();
    FAIL() << "two helpers would remove each other's machines";
  } catch (const BoxhavenError& error) {
    EXPECT_EQ(error.code(), Code::invalidState);
  }
}

TEST_F(MachineTest, KilledHelperTakesItsMachinesAndTheNextOneCleansUp) {
  backend_.reset();
  // A helper of its own that starts one machine, reports its init's pid and cgroups, and waits
  // to be killed.
  std::string program = HELPER_STAND_IN_PATH;
  std::string root = folder_->path().string();
  std::string initfs = testInitfs().string();
  char* argv[] = {program.data(), root.data(), initfs.data(), nullptr};
  pid_t helper = -1;
  ASSERT_EQ(::posix_spawn(&helper, program.c_str(), nullptr, nullptr, argv, environ), 0);
  const fs::path report = folder_->path() / "report";
  for (int i = 0; i < 1000 && !fs::exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(report)) << "the helper stand-in never started its machine";
  std::ifstream in(report);
  pid_t machinePid = -1;
  in >> machinePid;
  std::vector<fs::path> cgroups;
  std::string line;
  while (in >> line) cgroups.emplace_back(line);
  ASSERT_FALSE(processGone(machinePid)) << "the machine outlived the thread that started it";

  ::kill(helper, SIGKILL);
  int status = 0;
  ::waitpid(helper, &status, 0);
  for (int i = 0; i < 400 && !processGone(machinePid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(processGone(machinePid)) << "the machine outlived its helper";
  ASSERT_FALSE(cgroups.empty());
  EXPECT_TRUE(fs::exists(cgroups.front())) << "nobody removed the dead helper's cgroups yet";

  auto next = makeBackend();
  for (const auto& cgroup : cgroups) EXPECT_FALSE(fs::exists(cgroup)) << cgroup;
  for (const auto& entry : fs::directory_iterator(folder_->path() / "run")) {
    EXPECT_EQ(entry.path().filename(), ".lock") << "left over: " << entry.path();
  }
  auto machine = create(VMConfiguration{}, next.get());
  machine->start();
  EXPECT_EQ(probe(*machine, "pid"), "1");
  machine->stop();
}

}  // namespace
}  // namespace boxhaven::testing
