// Sandboxes end to end: the built helper creates sandboxes from a pulled image with the real guest
// agent and the real NAT network, runs commands in them and tears them down. The images are pulled
// from the registry fixture first; then the test moves into a network namespace of its own, so the
// helper's bridge, rules and sandboxes never touch the host's network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <csignal>
#include <set>

#include "tests/e2e_sandbox/SandboxHelper.h"

namespace corvex::e2e {
namespace {

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privileged()) GTEST_SKIP() << "needs root, loop devices and namespaces for machines";
    env_ = std::make_unique<SandboxHelper>();
  }
  std::unique_ptr<SandboxHelper> env_;
};

// The limits the host's cgroup v1 tree holds for a container of the test's machines: the
// container's memory limit and its machine's CPU quota (none where the host has no v1 tree).
struct CgroupLimits {
  std::optional<std::string> memoryLimit;
  std::optional<std::string> machineQuota;
};
CgroupLimits containerCgroupFiles(const std::string& id) {
  CgroupLimits limits;
  auto readFirstLine = [](const fs::path& file) {
    std::string line;
    std::ifstream(file) >> line;
    return line;
  };
  std::error_code error;
  for (const char* tree : {"/sys/fs/cgroup/memory", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
    if (!fs::is_directory(tree)) continue;
    for (auto it = fs::recursive_directory_iterator(tree, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      const fs::path& path = it->path();
      if (path.filename() != id || path.parent_path().filename() != "container") continue;
      if (fs::exists(path / "memory.limit_in_bytes")) limits.memoryLimit = readFirstLine(path / "memory.limit_in_bytes");
      const fs::path machine = path.parent_path().parent_path();
      if (fs::exists(machine / "cpu.cfs_quota_us")) limits.machineQuota = readFirstLine(machine / "cpu.cfs_quota_us");
    }
  }
  return limits;
}

json error(int id, const std::string& text) { return {{"id", id}, {"ok", false}, {"error", text}}; }

TEST_F(SandboxTest, CreateExecDestroy) {
  auto& env = *env_;
  // A name of this process's own: the host's cgroup tree is searched for it below, and other
  // tests' sandboxes may run at the same time.
  const std::string s1 = "defaults-" + std::to_string(::getpid());
  const json created = env.create(1, s1);
  ASSERT_EQ(created.value("ok", false), true) << created.dump();
  const std::string address = created.at("address");
  EXPECT_EQ(address.rfind("192.168.", 0), 0u) << address;

  // Input given up front, both output streams, the exit code.
  auto r = env.exec(2, s1, {"sh", "-c", "cat; echo to-err >&2; exit 3"}, {{"stdin_b64", b64("hello\nworld")}});
  EXPECT_EQ(r.reply, json({{"id", 2}, {"ok", true}, {"exit_code", 3}})) << env.bootLog(s1);
  EXPECT_EQ(r.out, "hello\nworld");
  EXPECT_EQ(r.err, "to-err\n");

  // No input: end of file at once. Numbers in argv are dropped. Nothing written: no events.
  r = env.exec(3, s1, {"cat"});
  EXPECT_EQ(r.reply.value("exit_code", -1), 0);
  EXPECT_EQ(r.out, "");
  r = env.exec(4, s1, {"true", 5});
  EXPECT_EQ(r.reply.value("exit_code", -1), 0);

  // The defaults: hostname, the hosts entry of the sandbox's own address, cwd and env.
  r = env.exec(5, s1, {"sh", "-c", "hostname; cat /etc/hosts; pwd; echo $FOO"},
               {{"cwd", "/etc"}, {"env", {"FOO=bar", 7, "PATH=/bin:/usr/bin"}}});
  EXPECT_EQ(r.reply.value("exit_code", -1), 0) << r.err;
  EXPECT_NE(r.out.find("corvex\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(address + " corvex\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/etc\nbar\n"), std::string::npos) << r.out;
  r = env.exec(6, s1, {"cat", "/etc/resolv.conf"});
  EXPECT_NE(r.out.find("nameserver 192.168."), std::string::npos) << r.out;

  // The default 2048 MiB is the memory limit of the container's cgroup on the host, and the
  // default 4 CPUs (plus the machine's one of overhead) bound its machine, reduced to the host's.
  const auto limits = containerCgroupFiles(s1);
  ASSERT_TRUE(limits.memoryLimit) << "no cgroup of container s1 found";
  EXPECT_EQ(*limits.memoryLimit, std::to_string(2048LL << 20));
  if (limits.machineQuota) {
    const long cpus = std::min<long>(5, ::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(*limits.machineQuota, std::to_string(cpus * 100000));
  }

  // Writes land in the sandbox's own disk.
  r = env.exec(8, s1, {"sh", "-c", "echo kept > /kept && cat /kept"});
  EXPECT_EQ(r.out, "kept\n");

  EXPECT_EQ(env.call({{"id", 9}, {"op", "destroy"}, {"sandbox", s1}}), json({{"id", 9}, {"ok", true}}));
  EXPECT_FALSE(fs::exists(env.root() / "sessions" / s1));
  EXPECT_EQ(env.call({{"id", 10}, {"op", "destroy"}, {"sandbox", s1}}), json({{"id", 10}, {"ok", true}}));
  EXPECT_EQ(env.call({{"id", 11}, {"op", "exec"}, {"sandbox", s1}, {"argv", {"true"}}}), error(11, "no sandbox " + s1));
}

TEST_F(SandboxTest, CreateRefusals) {
  auto& env = *env_;
  ASSERT_EQ(env.create(1, "s1").value("ok", false), true);
  EXPECT_EQ(env.create(2, "s1"), error(2, "sandbox s1 already exists"));
  // The running sandbox is not disturbed.
  EXPECT_EQ(env.exec(3, "s1", {"true"}).reply.value("exit_code", -1), 0);

  // The same image under another written form of its reference is not cached.
  const std::string otherForm = "https://" + env.image();
  json other = {{"id", 4}, {"op", "create"}, {"sandbox", "s2"}, {"image", otherForm}};
  EXPECT_EQ(env.call(other), error(4, "image " + otherForm + " is not cached; send pull first"));

  // A mount without "guest" fails after the session folder was made, and leaves it.
  EXPECT_EQ(env.create(5, "s3", {{"mounts", {{{"host", env.dir().string()}}}}}),
            error(5, "a mount needs host and guest"));
  EXPECT_TRUE(fs::exists(env.root() / "sessions" / "s3"));
  EXPECT_EQ(env.create(6, "s4", {{"mounts", {{{"host", "/nonexistent/share"}, {"guest", "/mnt"}}}}}),
            error(6, "share /nonexistent/share does not exist"));
  EXPECT_EQ(env.create(7, "s5", {{"cpus", 0}}), error(7, "create cpus must be between 1 and 4096"));
  EXPECT_EQ(env.create(8, "s5", {{"memory_mb", -1}}),
            error(8, "create memory_mb must be between 1 and 1099511627776"));

  // Two overlapping creates of one id: exactly one succeeds.
  env.helper().send({{"id", 20}, {"op", "create"}, {"sandbox", "twin"}, {"image", env.image()}});
  env.helper().send({{"id", 21}, {"op", "create"}, {"sandbox", "twin"}, {"image", env.image()}});
  int succeeded = 0;
  for (int i = 0; i < 2; ++i) {
    const json reply = env.helper().readJson(std::chrono::seconds(120));
    if (reply.value("ok", false)) {
      ++succeeded;
    } else {
      EXPECT_EQ(reply.value("error", ""), "sandbox twin already exists") << reply.dump();
    }
  }
  EXPECT_EQ(succeeded, 1);
}

TEST_F(SandboxTest, SharesKillAndConcurrentExecs) {
  auto& env = *env_;
  const fs::path shared = env.dir() / "shared";
  const fs::path readonly = env.dir() / "readonly";
  fs::create_directories(shared);
  fs::create_directories(readonly);
  std::ofstream(readonly / "note") << "from the host";
  json mounts = json::array({{{"host", shared.string()}, {"guest", "/mnt/rw"}},
                             {{"host", readonly.string()}, {"guest", "/mnt/ro"}, {"readonly", true}}});
  ASSERT_EQ(env.create(1, "s1", {{"mounts", mounts}, {"hostname", "box"}, {"cpus", 2}, {"memory_mb", 256}})
                .value("ok", false),
            true);
  auto r = env.exec(2, "s1", {"sh", "-c", "cat /mnt/ro/note; echo made > /mnt/rw/file; echo x > /mnt/ro/no || echo refused; hostname"});
  EXPECT_EQ(r.out, "from the host" "refused\nbox\n") << r.err;
  std::ifstream made(shared / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "made\n")
      << env.exec(31, "s1", {"grep", "/mnt", "/proc/self/mountinfo"}).out;
  EXPECT_FALSE(fs::exists(readonly / "no"));

  // The memory limit is in force: a process that grows past 256 MiB is killed.
  r = env.exec(30, "s1", {"sh", "-c", "x=$(head -c 400000000 /dev/zero | tr '\\0' a); echo survived"});
  EXPECT_EQ(r.reply.value("exit_code", -1), 137) << r.reply.dump() << r.out << r.err;
  EXPECT_EQ(r.out, "");

  // A running exec is killed; a kill of what is not running does nothing.
  env.helper().send({{"id", 3}, {"op", "exec"}, {"sandbox", "s1"}, {"argv", {"sleep", "100"}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A second exec under the id of the running one is refused; the running one goes on.
  EXPECT_EQ(env.call({{"id", 3}, {"op", "exec"}, {"sandbox", "s1"}, {"argv", {"true"}}}),
            error(3, "exec 3 is already running"));
  EXPECT_EQ(env.call({{"id", 4}, {"op", "kill"}, {"target", 3}}), json({{"id", 4}, {"ok", true}}));
  r = env.collect(3);
  EXPECT_EQ(r.reply.value("exit_code", -1), 137) << r.reply.dump();
  EXPECT_EQ(env.call({{"id", 5}, {"op", "kill"}, {"target", 3}}), json({{"id", 5}, {"ok", true}}));
  EXPECT_EQ(env.call({{"id", 6}, {"op", "kill"}, {"target", "3"}}), error(6, "kill needs target"));

  // Several execs at once, each with its own output, whole and in order.
  constexpr int kExecs = 6;
  for (int i = 0; i < kExecs; ++i) {
    env.helper().send({{"id", 100 + i},
                       {"op", "exec"},
                       {"sandbox", "s1"},
                       {"argv", {"sh", "-c", "seq 1 20000; echo done-" + std::to_string(i) + " >&2"}}});
  }
  std::string expected;
  for (int n = 1; n <= 20000; ++n) expected += std::to_string(n) + "\n";
  std::map<int, ExecResult> results;
  std::set<int> open;
  for (int i = 0; i < kExecs; ++i) open.insert(100 + i);
  while (!open.empty()) {
    const json line = env.helper().readJson(std::chrono::seconds(120));
    ASSERT_FALSE(line.is_null());
    const int id = line.value("id", -1);
    ASSERT_TRUE(open.contains(id)) << line.dump();
    if (line.contains("event")) {
      (line["event"] == "stdout" ? results[id].out : results[id].err) += unb64(line["data_b64"]);
    } else {
      results[id].reply = line;
      open.erase(id);
    }
  }
  for (int i = 0; i < kExecs; ++i) {
    EXPECT_EQ(results[100 + i].reply.value("exit_code", -1), 0);
    EXPECT_EQ(results[100 + i].out, expected) << i;
    EXPECT_EQ(results[100 + i].err, "done-" + std::to_string(i) + "\n");
  }
}

TEST_F(SandboxTest, EndOfInputLeavesNothing) {
  auto& env = *env_;
  ASSERT_EQ(env.create(1, "a").value("ok", false), true);
  ASSERT_EQ(env.create(2, "b").value("ok", false), true);
  env.helper().send({{"id", 3}, {"op", "exec"}, {"sandbox", "a"}, {"argv", {"sleep", "1000"}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  env.helper().closeStdin();
  const auto status = env.helper().waitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(fs::exists(env.root() / "sessions" / "a"));
  EXPECT_FALSE(fs::exists(env.root() / "sessions" / "b"));
  // No loop device still holds a sandbox disk or the init filesystem of this root.
  const auto loops = runCommand({"/usr/sbin/losetup", "-a"});
  EXPECT_EQ(loops.out.find(env.root().string()), std::string::npos) << loops.out;
  // No link of the helper's network is left in the test's namespace.
  const auto links = runCommand({"/usr/sbin/ip", "-o", "link"});
  EXPECT_EQ(links.out.find("veth"), std::string::npos) << links.out;
  EXPECT_EQ(links.out.find("cvx"), std::string::npos) << links.out;
}

// Connects to address:port, retrying while nothing listens yet; sends `text`, then reads until the
// peer closes.
std::optional<std::string> talkTo(const std::string& address, int port, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      std::string answer;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
      ::close(fd);
      return answer;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// A DNS server on the loopback of the test's namespace, answering the names it is given; it runs
// until the test ends.
class TestResolver {
 public:
  explicit TestResolver(const std::string& answer) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    const std::string script = std::string(CORVEX_SOURCE_DIR) + "/tests/Network/outside_servers.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(ready[1], 1) < 0) _exit(127);
      ::execl("/usr/bin/python3", "python3", script.c_str(), "127.0.0.1", "7070", answer.c_str(),
              static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(ready[1]);
    char line[16] = {};
    const ssize_t n = ::read(ready[0], line, sizeof line - 1);
    ::close(ready[0]);
    if (n <= 0) throw std::runtime_error("the test resolver did not start");
  }
  ~TestResolver() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(SandboxRoadTest, KernelFirstThenNetworkDnsAndLargeOutput) {
  if (!privileged()) GTEST_SKIP() << "needs root, loop devices and namespaces for machines";
  // The host's resolver, as the relay sees it: a test DNS server on the namespace's loopback.
  SandboxHelper env({.withKernel = false, .hostResolver = "127.0.0.1"});
  TestResolver dns("service.example.test=10.9.8.7");

  // No kernel yet: create says so; ensure_kernel, then the same create works.
  EXPECT_EQ(env.create(1, "s1"), error(1, "no kernel at " + env.kernelFile().string() + "; send ensure_kernel first"));
  const fs::path served = env.dir() / "vmlinux.served";
  std::ofstream(served) << "kernel bytes";
  const auto sum = runCommand({"/usr/bin/sha256sum", served.string()});
  const json ensured = env.call({{"id", 2}, {"op", "ensure_kernel"}, {"url", "file://" + served.string()},
                                 {"sha256", sum.out.substr(0, 64)}});
  ASSERT_EQ(ensured, json({{"id", 2}, {"ok", true}}));

  // An exec for a sandbox still being created finds none.
  env.helper().send({{"id", 3}, {"op", "create"}, {"sandbox", "s1"}, {"image", env.image()}});
  EXPECT_EQ(env.call({{"id", 4}, {"op", "exec"}, {"sandbox", "s1"}, {"argv", {"true"}}}), error(4, "no sandbox s1"));
  const json created = env.collect(3).reply;
  ASSERT_EQ(created.value("ok", false), true) << created.dump();
  const std::string address = created.at("address");

  // Names resolve through the gateway's relay.
  auto r = env.exec(5, "s1", {"nslookup", "service.example.test"});
  EXPECT_NE(r.out.find("10.9.8.7"), std::string::npos) << r.out << r.err;

  // The host reaches a listener in the sandbox at the address of the reply.
  env.helper().send({{"id", 6},
                     {"op", "exec"},
                     {"sandbox", "s1"},
                     {"argv", {"nc", "-l", "-p", "8080"}},
                     {"stdin_b64", b64("from the sandbox")}});
  EXPECT_EQ(talkTo(address, 8080, "from the host"), "from the sandbox");
  r = env.collect(6);
  EXPECT_EQ(r.out, "from the host");

  // More than 100 MB of output arrives whole and in order.
  r = env.exec(7, "s1", {"seq", "1", "13000000"});
  EXPECT_EQ(r.reply.value("exit_code", -1), 0);
  std::string expected;
  expected.reserve(110u << 20);
  for (int n = 1; n <= 13000000; ++n) {
    expected += std::to_string(n);
    expected += '\n';
  }
  EXPECT_GT(expected.size(), 100u * 1000 * 1000);
  EXPECT_TRUE(r.out == expected) << "got " << r.out.size() << " bytes of " << expected.size();

  // Execs at once in two sandboxes.
  ASSERT_EQ(env.create(8, "s2").value("ok", false), true);
  for (int i = 0; i < 4; ++i) {
    env.helper().send({{"id", 10 + i}, {"op", "exec"}, {"sandbox", i % 2 ? "s2" : "s1"},
                       {"argv", {"sh", "-c", "sleep 0.2; hostname; echo " + std::to_string(i)}}});
  }
  for (int i = 0; i < 4; ++i) {
    r = env.collect(10 + i);
    EXPECT_EQ(r.out, "corvex\n" + std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace corvex::e2e
