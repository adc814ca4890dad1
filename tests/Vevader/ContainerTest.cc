// Container processes from the runtime spec: every field in force, streams both ways, a terminal,
// the container's init form, and the escape attempts that must fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Boxhaven/Agent/RPCError.h"
#include "BoxhavenError/BoxhavenError.h"
#include "tests/Vevader/AgentMachine.h"

namespace boxhaven::testing {
namespace {

class ContainerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (missingPrivilege().empty()) machine_ = new AgentMachine();
  }
  static void TearDownTestSuite() {
    delete machine_;
    machine_ = nullptr;
  }
  void SetUp() override {
    if (const auto why = missingPrivilege(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(machine_->alive());
    agent_ = machine_->connect();
  }
  void TearDown() override {
    for (const auto& id : containers_) {
      try {
        agent_->deleteProcess(id, id);
      } catch (...) {
      }
      try {
        agent_->umount("/run/container/" + id + "/rootfs", MNT_DETACH);
      } catch (...) {
      }
    }
    if (agent_) agent_->close();
    if (machine_) {
      EXPECT_TRUE(machine_->alive()) << "the agent must keep serving";
    }
  }

  // Mounts a fresh busybox root for container `id` as the container layer does.
  void mountRoot(const std::string& id) {
    const std::string device = machine_->attachRootImage();
    agent_->mount(oci::Mount{"ext4", device, "/run/container/" + id + "/rootfs", {}, std::nullopt, std::nullopt});
    containers_.push_back(id);
  }
  // Starts the container's first process (a long sleep unless told) with no streams.
  void startContainer(const std::string& id, std::vector<std::string> args = {"sleep", "1000"}) {
    mountRoot(id);
    agent_->createProcess(id, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          containerSpec(id, std::move(args)), std::nullopt);
    agent_->startProcess(id, id);
  }
  // Runs `command` as a further process of a running container.
  RunResult exec(const std::string& id, const std::string& command, const std::string& input = "",
                 const std::function<void(oci::Spec&)>& edit = {}) {
    auto spec = containerSpec(id, {"sh", "-c", command});
    if (edit) edit(spec);
    return runProcess(*agent_, *machine_, "x" + std::to_string(nextPort()), id, spec, input);
  }
  static RPCError::Code codeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const RPCError& e) {
      return e.code();
    }
    return RPCError::Code::ok;
  }

  static AgentMachine* machine_;
  std::unique_ptr<Vevader> agent_;
  std::vector<std::string> containers_;
};
AgentMachine* ContainerTest::machine_ = nullptr;

TEST_F(ContainerTest, FirstProcessRunsWithEveryFieldOfItsSpec) {
  const std::string id = "c-fields";
  mountRoot(id);
  auto spec = containerSpec(id, {"sh", "-c",
                                 "id -u; id -g; id -G; hostname; pwd; echo $GREETING; ulimit -n; "
                                 "grep -E '^(NoNewPrivs|Seccomp):' /proc/self/status | tr -s '\\t' ' '; "
                                 "grep CapBnd /proc/self/status | cut -f2; "
                                 "stat -c %u:%g /bin/busybox; ls /dev | tr '\\n' ' '; echo; "
                                 "cat; echo to-stderr >&2; exit 42"});
  spec.hostname = "box-host";
  spec.process->user = oci::User{0, 0, std::nullopt, {}, "tester"};
  spec.process->cwd = "/home/tester";
  spec.process->env.push_back("GREETING=hello");
  spec.process->rlimits = {oci::POSIXRlimit{"RLIMIT_NOFILE", 123, 123}};
  spec.process->noNewPrivileges = true;
  spec.linux->sysctl = std::map<std::string, std::string>{{"kernel.shmmni", "2048"},
                                                          {"net.ipv4.tcp_keepalive_time", "600"}};
  spec.process->args[2] = "cat /proc/sys/kernel/shmmni /proc/sys/net/ipv4/tcp_keepalive_time; " + spec.process->args[2];
  const auto r = runProcess(*agent_, *machine_, id, id, spec, "from stdin\n");
  EXPECT_EQ(r.exitCode, 42) << r.err;
  EXPECT_EQ(r.err, "to-stderr\n");
  EXPECT_EQ(r.out,
            "2048\n600\n1000\n1000\n1000 2000\nbox-host\n/home/tester\nhello\n123\nNoNewPrivs: 1\nSeccomp: 2\n"
            "00000000a80425fb\n0:0\nfd full mqueue null ptmx pts random shm stderr stdin stdout tty "
            "urandom zero \nfrom stdin\n");
  // Deleting the container's first process removed its cgroup.
  EXPECT_FALSE(fs::exists(machine_->cgroupPath("memory", "container/c-fields")));
}

TEST_F(ContainerTest, FurtherProcessesJoinTheRunningContainer) {
  const std::string id = "c-exec";
  startContainer(id);
  const auto r = exec(id, "hostname; cat /proc/1/cmdline | tr '\\0' ' '; echo; cat /proc/self/cgroup | grep memory");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "c-exec\nsleep 1000 \n4:memory:/\n");
  EXPECT_EQ(exec(id, "exit 7").exitCode, 7);
  std::string limit;
  std::ifstream(machine_->cgroupPath("memory", "container/c-exec/memory.limit_in_bytes")) >> limit;
  EXPECT_EQ(limit, std::to_string(256 << 20));
  std::string quota;
  std::ifstream(machine_->cgroupPath("cpu", "container/c-exec/cpu.cfs_quota_us")) >> quota;
  EXPECT_EQ(quota, "100000");

  agent_->signalProcess(id, id, SIGKILL);
  EXPECT_EQ(agent_->waitProcess(id, id, 10).exitCode, 128 + SIGKILL);
  // A stopped container takes no further process.
  EXPECT_EQ(codeOf([&] {
              agent_->createProcess("late", id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    containerSpec(id, {"true"}), std::nullopt);
            }),
            RPCError::Code::failedPrecondition);
}

TEST_F(ContainerTest, TerminalSessionWithResize) {
  const std::string id = "c-tty";
  startContainer(id);
  auto spec = containerSpec(id, {"sh", "-c", "stty size; read line; stty size; echo got:$line"});
  spec.process->terminal = true;
  spec.process->consoleSize = oci::Box{24, 80};
  StreamPort in(machine_->vsockDir(), nextPort());
  StreamPort out(machine_->vsockDir(), nextPort());
  agent_->createProcess("tty1", id, in.port(), out.port(), std::nullopt, std::nullopt, spec, std::nullopt);
  ASSERT_TRUE(in.accept());
  agent_->startProcess("tty1", id);
  EXPECT_NE(out.readUntil("24 80").find("24 80"), std::string::npos);
  agent_->resizeProcess("tty1", id, 100, 40);
  in.write("hi\n");
  const std::string text = out.readAll();
  EXPECT_NE(text.find("40 100"), std::string::npos) << text;
  EXPECT_NE(text.find("got:hi"), std::string::npos) << text;
  EXPECT_EQ(agent_->waitProcess("tty1", id, 10).exitCode, 0);
  agent_->deleteProcess("tty1", id);
  // stderr with a terminal is refused before anything runs.
  EXPECT_EQ(codeOf([&] {
              agent_->createProcess("tty2", id, std::nullopt, std::nullopt, nextPort(), std::nullopt, spec,
                                    std::nullopt);
            }),
            RPCError::Code::invalidArgument);
}

TEST_F(ContainerTest, InitFormForwardsSignalsReapsAndExitsWithTheProgram) {
  const std::string id = "c-init";
  mountRoot(id);
  // The subshell leaves an orphan behind, which only the container's init can reap.
  auto spec = containerSpec(id, {"/.bh-init", "--", "sh", "-c",
                                 "(sleep 0.1 &); trap 'echo term; exit 9' TERM; echo ready; "
                                 "sleep 1000 & wait $!"});
  spec.mounts.push_back(oci::Mount{"bind", agentPath(), "/.bh-init", {"bind", "ro"}, std::nullopt, std::nullopt});
  StreamPort out(machine_->vsockDir(), nextPort());
  agent_->createProcess(id, id, std::nullopt, out.port(), std::nullopt, std::nullopt, spec, std::nullopt);
  agent_->startProcess(id, id);
  EXPECT_NE(out.readUntil("ready").find("ready"), std::string::npos);
  ::usleep(300000);
  const auto zombies = exec(id, "grep -l '^State:.*Z' /proc/[0-9]*/status | wc -l");
  EXPECT_EQ(zombies.out, "0\n");
  agent_->signalProcess(id, id, SIGTERM);
  EXPECT_EQ(agent_->waitProcess(id, id, 10).exitCode, 9);
  EXPECT_NE(out.readAll().find("term"), std::string::npos);
}

TEST_F(ContainerTest, MachineFoldersAreBoundThroughTheContainersUserNamespace) {
  const std::string id = "c-shares";
  // Shares as the local machine backend makes them: folders of the machine's share folder, a
  // read-only share a read-only bind; "ram" is a file system that cannot be idmapped.
  const fs::path shares = machine_->sharesDir();
  for (const char* name : {"rw", "ro", "ram"}) fs::create_directories(shares / name);
  std::ofstream(shares / "ro" / "note") << "from the host\n";
  const std::string machineShares = "/run/.machine/virtiofs";
  agent_->mount(oci::Mount{"bind",
                           machineShares + "/ro",
                           machineShares + "/ro",
                           {"bind", "ro"},
                           std::nullopt,
                           std::nullopt});
  agent_->mount(oci::Mount{
      "ramfs", "ramfs", machineShares + "/ram", {"mode=755"}, std::nullopt, std::nullopt});
  ASSERT_EQ(runProcess(*agent_, *machine_, "fill-ram", std::nullopt,
                       agentSpec({"sh", "-c", "echo ram > " + machineShares + "/ram/f"}))
                .exitCode,
            0);
  agent_->mount(
      oci::Mount{"virtiofs", "virtiofs", "/run/virtiofs", {}, std::nullopt, std::nullopt});
  struct Unmount {
    Vevader& agent;
    std::string shares;
    ~Unmount() {
      for (const std::string& path :
           {std::string("/run/virtiofs"), shares + "/ram", shares + "/ro"}) {
        try {
          agent.umount(path, MNT_DETACH);
        } catch (...) {
        }
      }
    }
  } unmount{*agent_, machineShares};

  mountRoot(id);
  auto spec = containerSpec(id, {"sleep", "1000"});
  const auto bind = [&](const std::string& source, const std::string& destination,
                        std::vector<std::string> options) {
    spec.mounts.push_back(
        oci::Mount{"none", source, destination, std::move(options), std::nullopt, std::nullopt});
  };
  bind("/run/virtiofs/rw", "/mnt/rw", {"bind"});
  bind("/run/virtiofs/ro", "/mnt/ro", {"bind"});
  bind("/run/virtiofs/rw", "/mnt/rw-as-ro", {"bind", "ro"});
  bind("/run/virtiofs/ro/note", "/etc/note", {"bind"});
  bind("/run/virtiofs/ram", "/mnt/ram", {"bind"});
  bind(agentPath(), "/.bh-init", {"bind", "ro"});
  agent_->createProcess(id, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt, spec,
                        std::nullopt);
  agent_->startProcess(id, id);
  // The machine keeps nothing of what it prepared for the container.
  EXPECT_EQ(runProcess(*agent_, *machine_, "ls-container", std::nullopt,
                       agentSpec({"ls", "/run/container/" + id}))
                .out,
            "rootfs\n");

  auto r =
      exec(id,
           "echo made > /mnt/rw/file && stat -c %u:%g /mnt/rw/file /mnt/rw /mnt/ro/note /etc/note "
           "/.bh-init && cat /etc/note /mnt/ram/f && stat -c %u /mnt/ram/f && /.bh-init -- true");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "0:0\n0:0\n0:0\n0:0\n0:0\nfrom the host\nram\n65534\n");
  std::ifstream made(shares / "rw" / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "made\n");
  struct stat st {};
  ASSERT_EQ(::stat((shares / "rw" / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);

  // Read-only stays read-only, even for a root that may remount (CAP_SYS_ADMIN in its namespace).
  const auto withMountCapability = [](oci::Spec& s) {
    for (auto* set : {&s.process->capabilities->bounding, &s.process->capabilities->effective,
                      &s.process->capabilities->permitted}) {
      (*set)->push_back("CAP_SYS_ADMIN");
    }
  };
  struct Attempt {
    const char* what;
    const char* command;
  };
  const Attempt attempts[] = {
      {"write to a read-only share", "echo x > /mnt/ro/no"},
      {"write to a share bound read-only", "echo x > /mnt/rw-as-ro/no"},
      {"write to a file of a read-only share", "echo x >> /etc/note"},
      {"remount a read-only share", "mount -o remount,bind,rw /mnt/ro; echo x > /mnt/ro/no"},
      {"remount a share bound read-only",
       "mount -o remount,bind,rw /mnt/rw-as-ro; echo x > /mnt/rw-as-ro/no"},
      {"write to the agent binary", "echo x >> /.bh-init"},
  };
  for (const auto& a : attempts) {
    r = exec(id, std::string("(") + a.command + ") >/dev/null 2>&1 && echo ESCAPED || echo refused",
             "", withMountCapability);
    EXPECT_EQ(r.out, "refused\n") << a.what << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(shares / "ro" / "no"));
  EXPECT_FALSE(fs::exists(shares / "rw" / "no"));
  // The remount itself works where nothing locks the flag: the refusals above are the locks'.
  r = exec(id,
           "mount -o remount,bind,ro /mnt/rw && ! touch /mnt/rw/a 2>/dev/null && "
           "mount -o remount,bind,rw /mnt/rw && touch /mnt/rw/b && echo remounted",
           "", withMountCapability);
  EXPECT_EQ(r.out, "remounted\n") << r.err;
}

TEST_F(ContainerTest, EscapeAttemptsFail) {
  startContainer("c-a");
  startContainer("c-b");
  EXPECT_EQ(exec("c-a", "echo secret > /root/secret && cat /root/secret").out, "secret\n");
  struct Attempt {
    const char* what;
    const char* command;
  };
  const Attempt attempts[] = {
      {"mknod of a host block device", "mknod /tmp/blk b 7 0 && head -c 1 /tmp/blk"},
      {"write under /proc/sys", "echo 1 > /proc/sys/kernel/panic"},
      {"sysrq", "echo h > /proc/sysrq-trigger"},
      {"raw read of a machine disk", "head -c 1 /dev/vda || head -c 1 /dev/loop0 || head -c 1 /dev/sda"},
      {"another container's files", "cat /run/container/c-a/rootfs/root/secret || cat /proc/*/root/root/secret"},
      // busybox date reports a refused change but exits 0: look at the clock instead.
      {"set the clock", "date -s '2001-01-01 00:00:00'; test $(date +%Y) -lt 2002"},
      {"host-wide sysctl", "sysctl -w kernel.panic=5"},
      {"nested user namespace", "unshare -U true"},
      {"mount", "mount -t tmpfs none /mnt"},
      {"kernel memory", "head -c 1 /proc/kcore | grep -q ."},
      {"machine cgroups", "echo 1 > /sys/fs/cgroup/memory/memory.limit_in_bytes"},
      {"sysfs write", "echo 1 > /sys/kernel/profiling"},
  };
  for (const auto& a : attempts) {
    const auto r = exec("c-b", std::string("(") + a.command + ") >/dev/null 2>&1 && echo ESCAPED || echo refused");
    EXPECT_EQ(r.out, "refused\n") << a.what;
  }
  EXPECT_EQ(exec("c-b", "cat /proc/keys | wc -c; ls /sys/firmware | wc -l").out, "0\n0\n");
  EXPECT_EQ(exec("c-b", "ls /root").out, "");
  EXPECT_GT(::time(nullptr), 1600000000) << "the host clock must be untouched";
}

TEST_F(ContainerTest, BadContainerInputIsRefused) {
  const std::string id = "c-bad";
  mountRoot(id);
  const auto create = [&](const oci::Spec& spec, const std::string& pid = "c-bad") {
    return codeOf([&] {
      agent_->createProcess(pid, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt, spec,
                            std::nullopt);
    });
  };
  auto wrongRoot = containerSpec(id, {"true"});
  wrongRoot.root->path = "/";
  EXPECT_EQ(create(wrongRoot), RPCError::Code::invalidArgument);
  auto leaving = containerSpec(id, {"true"});
  leaving.mounts.push_back(oci::Mount{"tmpfs", "tmpfs", "/../../etc", {}, std::nullopt, std::nullopt});
  EXPECT_EQ(create(leaving), RPCError::Code::invalidArgument);
  auto devices = containerSpec(id, {"true"});
  devices.mounts.push_back(oci::Mount{"devtmpfs", "devtmpfs", "/mnt", {}, std::nullopt, std::nullopt});
  EXPECT_EQ(create(devices), RPCError::Code::invalidArgument);
  auto nobody = containerSpec(id, {"true"});
  nobody.process->user.username = "nosuchuser";
  EXPECT_EQ(create(nobody), RPCError::Code::invalidArgument);
  auto hostWide = containerSpec(id, {"true"});
  hostWide.linux->sysctl = std::map<std::string, std::string>{{"kernel.panic", "1"}};
  EXPECT_EQ(create(hostWide), RPCError::Code::invalidArgument);
  auto unknownCap = containerSpec(id, {"true"});
  unknownCap.process->capabilities->bounding->push_back("CAP_EVERYTHING");
  EXPECT_EQ(create(unknownCap), RPCError::Code::invalidArgument);
  EXPECT_EQ(codeOf([&] {
              agent_->createProcess("c-none", "c-none", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, containerSpec("c-none", {"true"}), std::nullopt);
            }),
            RPCError::Code::notFound);
  // After all that the container can still be made.
  agent_->createProcess(id, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        containerSpec(id, {"true"}), std::nullopt);
  agent_->startProcess(id, id);
  EXPECT_EQ(agent_->waitProcess(id, id, 10).exitCode, 0);
}

}  // namespace
}  // namespace boxhaven::testing
