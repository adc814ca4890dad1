// Sandboxes end to end: the built helper creates sandboxes from a pulled image with the real guest
// agent and the real NAT network, runs commands in them and tears them down. The images are pulled
// from the registry fixture first; then the test moves into a network namespace of its own, so the
// helper's bridge, rules and sandboxes never touch the host's network.
#include "tests/e2e_sandbox/SandboxHelper.h"

#include <set>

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

json error(int id, const std::string& text) { return {{"id", id}, {"ok", false}, {"error", text}}; }

TEST_F(SandboxTest, CreateExecDestroy) {
  auto& env = *env_;
  const json created = env.create(1, "s1");
  ASSERT_EQ(created.value("ok", false), true) << created.dump();
  const std::string address = created.at("address");
  EXPECT_EQ(address.rfind("192.168.", 0), 0u) << address;

  // Input given up front, both output streams, the exit code.
  auto r = env.exec(2, "s1", {"sh", "-c", "cat; echo to-err >&2; exit 3"}, {{"stdin_b64", b64("hello\nworld")}});
  EXPECT_EQ(r.reply, json({{"id", 2}, {"ok", true}, {"exit_code", 3}})) << env.bootLog("s1");
  EXPECT_EQ(r.out, "hello\nworld");
  EXPECT_EQ(r.err, "to-err\n");

  // No input: end of file at once. Numbers in argv are dropped. Nothing written: no events.
  r = env.exec(3, "s1", {"cat"});
  EXPECT_EQ(r.reply.value("exit_code", -1), 0);
  EXPECT_EQ(r.out, "");
  r = env.exec(4, "s1", {"true", 5});
  EXPECT_EQ(r.reply.value("exit_code", -1), 0);

  // The defaults: hostname, the hosts entry of the sandbox's own address, cwd and env.
  r = env.exec(5, "s1", {"sh", "-c", "hostname; cat /etc/hosts; pwd; echo $FOO"},
               {{"cwd", "/etc"}, {"env", {"FOO=bar", 7, "PATH=/bin:/usr/bin"}}});
  EXPECT_EQ(r.reply.value("exit_code", -1), 0) << r.err;
  EXPECT_NE(r.out.find("corvex\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(address + " corvex\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/etc\nbar\n"), std::string::npos) << r.out;
  r = env.exec(6, "s1", {"cat", "/etc/resolv.conf"});
  EXPECT_NE(r.out.find("nameserver 192.168."), std::string::npos) << r.out;

  // Writes land in the sandbox's own disk.
  r = env.exec(8, "s1", {"sh", "-c", "echo kept > /kept && cat /kept"});
  EXPECT_EQ(r.out, "kept\n");

  EXPECT_EQ(env.call({{"id", 9}, {"op", "destroy"}, {"sandbox", "s1"}}), json({{"id", 9}, {"ok", true}}));
  EXPECT_FALSE(fs::exists(env.root() / "sessions" / "s1"));
  EXPECT_EQ(env.call({{"id", 10}, {"op", "destroy"}, {"sandbox", "s1"}}), json({{"id", 10}, {"ok", true}}));
  EXPECT_EQ(env.call({{"id", 11}, {"op", "exec"}, {"sandbox", "s1"}, {"argv", {"true"}}}), error(11, "no sandbox s1"));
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

}  // namespace
}  // namespace corvex::e2e
