// The agent's machine-level methods, its own processes and its transport, driven by the real
// client over the hybrid vsock socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "Boxhaven/Agent/RPCError.h"
#include "Boxhaven/Network/DNS.h"
#include "Boxhaven/Network/Hosts.h"
#include "BoxhavenError/BoxhavenError.h"
#include "tests/Vevader/AgentMachine.h"

namespace boxhaven::testing {
namespace {

class AgentTest : public ::testing::Test {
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
    if (agent_) agent_->close();
    if (machine_) {
      EXPECT_TRUE(machine_->alive()) << "the agent must keep serving";
    }
  }
  std::string shell(const std::string& command, int expectedExit = 0) {
    const auto r = runProcess(*agent_, *machine_, "sh" + std::to_string(nextPort()), std::nullopt,
                              agentSpec({"/bin/sh", "-c", command}));
    EXPECT_EQ(r.exitCode, expectedExit) << command << "\n" << r.err;
    return r.out;
  }
  static RPCError::Code codeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const RPCError& e) {
      return e.code();
    } catch (const BoxhavenError& e) {
      if (auto cause = e.cause()) {
        try {
          std::rethrow_exception(cause);
        } catch (const RPCError& inner) {
          return inner.code();
        } catch (...) {
        }
      }
      return RPCError::Code::unknown;
    }
    return RPCError::Code::ok;
  }

  static AgentMachine* machine_;
  std::unique_ptr<Vevader> agent_;
};
AgentMachine* AgentTest::machine_ = nullptr;

TEST_F(AgentTest, FilesDirectoriesEnvironmentAndStat) {
  agent_->mkdir("/run/t1/a/b", true, 0750);
  EXPECT_EQ(codeOf([&] { agent_->mkdir("/run/t1/a", false, 0755); }), RPCError::Code::alreadyExists);
  EXPECT_EQ(codeOf([&] { agent_->mkdir("/run/t1/x/y", false, 0755); }), RPCError::Code::notFound);
  agent_->writeFile("/run/t1/a/b/f", "hello", WriteFileFlags{false, false, true}, 0640);
  agent_->writeFile("/run/t1/a/b/f", " world", WriteFileFlags{false, true, false}, 0640);
  agent_->writeFile("/run/t1/new/dir/g", "x", WriteFileFlags{true, false, true}, 0600);
  EXPECT_EQ(codeOf([&] { agent_->writeFile("/run/t1/missing", "x", WriteFileFlags{}, 0600); }),
            RPCError::Code::notFound);

  const Stat dir = agent_->stat("", "/run/t1/a/b");
  EXPECT_TRUE(S_ISDIR(dir.mode));
  EXPECT_EQ(dir.mode & 07777, 0750u);
  const Stat file = agent_->stat("/run/t1", "/a/b/f");
  EXPECT_EQ(file.size, 11);
  EXPECT_EQ(file.mode & 07777, 0640u);
  EXPECT_GT(file.mtime.seconds, 0);
  EXPECT_EQ(agent_->stat("", "/run/t1/new/dir/g").mode & 07777, 0600u);
  try {
    agent_->stat("", "/run/t1/nothing");
    ADD_FAILURE() << "stat of a missing path succeeded";
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(e.code(), BoxhavenError::Code::notFound);
  }
  EXPECT_EQ(shell("cat /run/t1/a/b/f"), "hello world");

  EXPECT_EQ(agent_->getenv("VEVADER_TEST"), "");
  agent_->setenv("VEVADER_TEST", "v1");
  EXPECT_EQ(agent_->getenv("VEVADER_TEST"), "v1");
  agent_->sync();
}

TEST_F(AgentTest, MountsTmpfsVirtiofsSharesAndUnmounts) {
  agent_->mount(oci::Mount{"tmpfs", "tmpfs", "/run/t2/tmp", {"size=1m", "mode=700"}, std::nullopt, std::nullopt});
  EXPECT_EQ(shell("stat -c %a /run/t2/tmp; grep ' /run/t2/tmp ' /proc/mounts | cut -d' ' -f3"), "700\ntmpfs\n");
  agent_->umount("/run/t2/tmp", 0);
  EXPECT_EQ(shell("grep -c ' /run/t2/tmp ' /proc/mounts || true"), "0\n");

  fs::create_directories(machine_->sharesDir() / "data");
  std::ofstream(machine_->sharesDir() / "data" / "in.txt") << "shared";
  agent_->mount(oci::Mount{"virtiofs", "virtiofs", "/run/virtiofs", {}, std::nullopt, std::nullopt});
  agent_->mount(oci::Mount{"virtiofs", "data", "/run/t2/data", {"ro"}, std::nullopt, std::nullopt});
  EXPECT_EQ(shell("cat /run/virtiofs/data/in.txt; cat /run/t2/data/in.txt"), "sharedshared");
  EXPECT_EQ(shell("(echo x > /run/t2/data/new) 2>/dev/null || echo refused"), "refused\n");
  EXPECT_EQ(codeOf([&] {
              agent_->mount(oci::Mount{"virtiofs", "nope", "/run/t2/nope", {}, std::nullopt, std::nullopt});
            }),
            RPCError::Code::notFound);
  EXPECT_EQ(codeOf([&] {
              agent_->mount(oci::Mount{"virtiofs", "../..", "/run/t2/up", {}, std::nullopt, std::nullopt});
            }),
            RPCError::Code::invalidArgument);
  EXPECT_EQ(codeOf([&] {
              agent_->mount(oci::Mount{"devtmpfs", "devtmpfs", "/run/t2/dev", {}, std::nullopt, std::nullopt});
            }),
            RPCError::Code::invalidArgument);
}

TEST_F(AgentTest, SysctlOnlyNamespacedAndClockUntouched) {
  agent_->sysctl({{"net.ipv4.ip_forward", "1"}});
  EXPECT_EQ(shell("cat /proc/sys/net/ipv4/ip_forward"), "1\n");
  std::string before;
  std::ifstream("/proc/sys/kernel/panic") >> before;
  EXPECT_EQ(codeOf([&] { agent_->sysctl({{"kernel.panic", "77"}}); }), RPCError::Code::invalidArgument);
  EXPECT_EQ(codeOf([&] { agent_->sysctl({{"net/../../kernel/panic", "77"}}); }),
            RPCError::Code::invalidArgument);
  std::string after;
  std::ifstream("/proc/sys/kernel/panic") >> after;
  EXPECT_EQ(before, after);

  agent_->setTime(86400, 0);
  EXPECT_GT(::time(nullptr), 1600000000) << "the host clock must not be set";
}

TEST_F(AgentTest, ResolverAndHostsFilesInsideTheirRoot) {
  agent_->mkdir("/run/t3/root/etc", true, 0755);
  DNS dns;
  dns.nameservers = {"192.168.64.1", "fd00::1"};
  dns.domain = "example.test";
  dns.searchDomains = {"a.test", "b.test"};
  dns.options = {"ndots:2"};
  agent_->configureDNS(dns, "/run/t3/root");
  EXPECT_EQ(shell("cat /run/t3/root/etc/resolv.conf"), dns.resolvConf());

  Hosts hosts;
  hosts.entries = {Hosts::Entry{"127.0.0.1", {"localhost"}, std::nullopt},
                   Hosts::Entry{"192.168.64.2", {"box", "box.local"}, "me"}};
  hosts.comment = "made by the agent";
  agent_->configureHosts(hosts, "/run/t3/root");
  EXPECT_EQ(shell("cat /run/t3/root/etc/hosts"), hosts.hostsFile());

  // A link inside the root that points out of it is resolved inside the root, where its target
  // does not exist: nothing is written outside.
  shell("mkdir -p /run/t3/outside /run/t3/root2 && ln -s /run/t3/outside /run/t3/root2/etc");
  EXPECT_EQ(codeOf([&] { agent_->configureHosts(hosts, "/run/t3/root2"); }), RPCError::Code::notFound);
  EXPECT_EQ(shell("ls /run/t3/outside | wc -l"), "0\n");

  Hosts bad;
  bad.entries = {Hosts::Entry{"10.0.0.1", {"evil\n10.6.6.6 injected"}, std::nullopt}};
  EXPECT_EQ(codeOf([&] { agent_->configureHosts(bad, "/run/t3/root"); }), RPCError::Code::invalidArgument);
}

TEST_F(AgentTest, InterfacesAddressesAndRoutesOverNetlink) {
  shell("ip link add vvd0 type veth peer name vvd1");
  agent_->up("vvd0", 1400);
  agent_->addressAdd("vvd0", InterfaceAddress{CIDRv4("192.168.77.2/24"), std::nullopt});
  agent_->routeAddLink("vvd0", LinkRoute{IPv4Address("10.9.9.9"), IPv4Address("192.168.77.2"),
                                         std::nullopt, std::nullopt});
  agent_->routeAddDefault("vvd0", DefaultRoute{IPv4Address("192.168.77.1"), std::nullopt});
  const std::string link = shell("ip -o link show vvd0");
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(shell("ip -o -4 addr show vvd0").find("192.168.77.2/24"), std::string::npos);
  const std::string routes = shell("ip route");
  EXPECT_NE(routes.find("default via 192.168.77.1 dev vvd0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.9.9.9 dev vvd0 proto static scope link src 192.168.77.2"), std::string::npos)
      << routes;
  agent_->down("vvd0");
  EXPECT_EQ(shell("ip -o link show vvd0").find(",UP"), std::string::npos);
  EXPECT_EQ(codeOf([&] { agent_->up("nosuchif0", std::nullopt); }), RPCError::Code::notFound);
}

TEST_F(AgentTest, AgentProcessStreamsExitCodesAndSignals) {
  auto spec = agentSpec({"/bin/sh", "-c", "cd; pwd; echo $GREETING; cat; echo oops >&2; exit 3"});
  spec.process->env.push_back("GREETING=hi there");
  spec.process->env.push_back("HOME=/tmp");
  const auto r = runProcess(*agent_, *machine_, "p1", std::nullopt, spec, "line one\nline two\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "/tmp\nhi there\nline one\nline two\n");
  EXPECT_EQ(r.err, "oops\n");

  // Killed by a signal: 128 + signal, with the exit time.
  StreamPort out(machine_->vsockDir(), nextPort());
  agent_->createProcess("p2", std::nullopt, std::nullopt, out.port(), std::nullopt, std::nullopt,
                        agentSpec({"sleep", "100"}), std::nullopt);
  const auto pid = agent_->startProcess("p2", std::nullopt);
  EXPECT_GT(pid, 1);
  agent_->signalProcess("p2", std::nullopt, SIGKILL);
  const auto before = std::chrono::system_clock::now();
  const ExitStatus status = agent_->waitProcess("p2", std::nullopt, 10);
  EXPECT_EQ(status.exitCode, 128 + SIGKILL);
  EXPECT_LE(status.exitedAt, before + std::chrono::seconds(1));
  EXPECT_GT(status.exitedAt, before - std::chrono::seconds(10));
  EXPECT_EQ(out.readAll(), "");  // end of file once the process is gone
  agent_->deleteProcess("p2", std::nullopt);
  EXPECT_EQ(codeOf([&] { agent_->waitProcess("p2", std::nullopt, 1); }), RPCError::Code::notFound);
}

TEST_F(AgentTest, StraySignalsDoNotEndTheMachine) {
  const pid_t agent = machine_->agentPid();
  ASSERT_GT(agent, 1);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) ASSERT_EQ(::kill(agent, sig), 0);
  ::usleep(200000);
  EXPECT_TRUE(machine_->alive());
  EXPECT_EQ(::kill(agent, 0), 0);
  EXPECT_FALSE(agent_->getenv("PATH").empty());
  // Processes it starts get the default dispositions back.
  EXPECT_EQ(shell("grep SigIgn /proc/self/status | tr -d ' \t'"), "SigIgn:0000000000000000\n");
}

TEST_F(AgentTest, DeletingAWaitedProcessEndsTheWait) {
  agent_->createProcess("gone", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        agentSpec({"sleep", "100"}), std::nullopt);
  agent_->startProcess("gone", std::nullopt);
  RPCError::Code waited = RPCError::Code::ok;
  std::thread waiter([&] { waited = codeOf([&] { agent_->waitProcess("gone", std::nullopt, 20); }); });
  ::usleep(200000);
  const auto start = std::chrono::steady_clock::now();
  machine_->connect()->deleteProcess("gone", std::nullopt);
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the wait hung";
  // Either the deletion's kill was seen as the exit, or the wait learnt that the process is gone.
  EXPECT_TRUE(waited == RPCError::Code::ok || waited == RPCError::Code::notFound) << static_cast<int>(waited);
}

TEST_F(AgentTest, OrphansAreReapedWithoutStealingStatuses) {
  // The shell exits at once; its background child becomes the machine init's orphan.
  const auto r = runProcess(*agent_, *machine_, "orph", std::nullopt,
                            agentSpec({"/bin/sh", "-c", "sleep 0.2 & exit 5"}));
  EXPECT_EQ(r.exitCode, 5);
  ::usleep(600000);
  EXPECT_EQ(shell("grep -l '^State:.*Z' /proc/[0-9]*/status | wc -l"), "0\n") << "zombies left";
}

TEST_F(AgentTest, BadInputGetsErrorsAndTheAgentKeepsServing) {
  EXPECT_EQ(codeOf([&] { agent_->startProcess("nobody", std::nullopt); }), RPCError::Code::notFound);
  EXPECT_EQ(codeOf([&] { agent_->signalProcess("nobody", std::string("noctr"), 9); }), RPCError::Code::notFound);
  EXPECT_EQ(codeOf([&] { agent_->deleteProcess("nobody", std::nullopt); }), RPCError::Code::notFound);
  EXPECT_EQ(codeOf([&] {
              agent_->createProcess("x", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, agentSpec({}), std::nullopt);
            }),
            RPCError::Code::invalidArgument);
  EXPECT_EQ(codeOf([&] {
              agent_->createProcess("../x", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, agentSpec({"true"}), std::nullopt);
            }),
            RPCError::Code::invalidArgument);
  EXPECT_EQ(codeOf([&] {
              agent_->createProcess("x", std::string("nosuch"), std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, agentSpec({"true"}), std::nullopt);
            }),
            RPCError::Code::notFound);
  // A dial-back port nobody listens on fails the creation and leaves nothing: the ID is free.
  EXPECT_EQ(codeOf([&] {
              agent_->createProcess("dial", std::nullopt, std::nullopt, nextPort(), std::nullopt,
                                    std::nullopt, agentSpec({"true"}), std::nullopt);
            }),
            RPCError::Code::unavailable);
  EXPECT_EQ(codeOf([&] { agent_->startProcess("dial", std::nullopt); }), RPCError::Code::notFound);
  // A second creation with an ID in use.
  agent_->createProcess("twice", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        agentSpec({"true"}), std::nullopt);
  EXPECT_EQ(codeOf([&] {
              agent_->createProcess("twice", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, agentSpec({"true"}), std::nullopt);
            }),
            RPCError::Code::alreadyExists);
  agent_->deleteProcess("twice", std::nullopt);
  // A program that is not there.
  EXPECT_EQ(codeOf([&] {
              agent_->createProcess("missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, agentSpec({"no-such-program"}), std::nullopt);
            }),
            RPCError::Code::notFound);
  EXPECT_EQ(codeOf([&] { agent_->kill(-1, SIGKILL); }), RPCError::Code::invalidArgument);
  EXPECT_EQ(codeOf([&] { agent_->setupEmulator("/x", Binfmt::Entry{}); }), RPCError::Code::unimplemented);
  EXPECT_EQ(agent_->getenv("PATH").empty(), false);
}

// The agent's end of socket relays: a socket it serves for a relay into a container, a guest port
// it listens on for a relay out of one, and the errors of both methods.
TEST_F(AgentTest, SocketRelaysServeTheirGuestEndAndStopWithoutLeftovers) {
  using Direction = UnixSocketConfiguration::Direction;
  const std::uint32_t hostPort = nextPort();
  const UnixSocketConfiguration into("/unused-on-this-side", "/run/sockets/relay-test.sock", 0600, Direction::into);
  agent_->relaySocket(hostPort, into);
  EXPECT_EQ(shell("stat -c '%a %F' /run/sockets/relay-test.sock"), "600 socket\n");
  EXPECT_EQ(codeOf([&] { agent_->relaySocket(hostPort, into); }), RPCError::Code::alreadyExists);
  agent_->stopSocketRelay(into);
  EXPECT_EQ(shell("test -e /run/sockets/relay-test.sock; echo $?"), "1\n");
  EXPECT_EQ(codeOf([&] { agent_->stopSocketRelay(into); }), RPCError::Code::notFound);

  // Out of: the guest port's socket appears; a connection to a path nobody serves is closed at
  // once and the relay goes on serving; stopping it closes the port.
  const std::uint32_t guestPort = nextPort();
  const UnixSocketConfiguration outOf("/run/nobody.sock", "/unused-on-this-side", std::nullopt, Direction::outOf);
  agent_->relaySocket(guestPort, outOf);
  const fs::path portSocket = machine_->vsockDir() / ("g" + std::to_string(guestPort));
  ASSERT_TRUE(fs::is_socket(portSocket));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, portSocket.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
  }
  agent_->stopSocketRelay(outOf);
  EXPECT_FALSE(fs::exists(fs::symlink_status(portSocket)));

  // Bad requests change nothing.
  const UnixSocketConfiguration relative("relative.sock", "/x", std::nullopt, Direction::outOf);
  EXPECT_EQ(codeOf([&] { agent_->relaySocket(nextPort(), relative); }), RPCError::Code::invalidArgument);
  const UnixSocketConfiguration badMode("/x", "/run/sockets/bad.sock", 0100000, Direction::into);
  EXPECT_EQ(codeOf([&] { agent_->relaySocket(nextPort(), badMode); }), RPCError::Code::invalidArgument);
  EXPECT_EQ(shell("ls /run/sockets"), "");
}

TEST_F(AgentTest, ManyConnectionsAndCallsAtOnceSurviveADroppedCall) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto client = machine_->connect();
      for (int i = 0; i < 20; ++i) {
        client->writeFile("/run/conc-" + std::to_string(t), std::to_string(i), WriteFileFlags{false, false, true}, 0600);
        if (client->stat("", "/run/conc-" + std::to_string(t)).size > 0) ++ok;
      }
      client->close();
    });
  }
  // A connection that drops while its WaitProcess is in flight.
  {
    auto doomed = machine_->connect();
    doomed->createProcess("long", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                          agentSpec({"sleep", "100"}), std::nullopt);
    doomed->startProcess("long", std::nullopt);
    std::stop_source stop;
    std::thread waiter([&] {
      EXPECT_ANY_THROW(doomed->waitProcess("long", std::nullopt, std::nullopt, stop.get_token()));
    });
    ::usleep(100000);
    stop.request_stop();
    waiter.join();
  }
  // A peer that sends bytes that are not the protocol, then hangs up.
  {
    const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (machine_->vsockDir() / "g1024").c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string junk(4096, '\x7f');
    (void)!::write(raw, junk.data(), junk.size());
    ::close(raw);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 120);
  agent_->signalProcess("long", std::nullopt, SIGKILL);
  EXPECT_EQ(agent_->waitProcess("long", std::nullopt, 10).exitCode, 128 + SIGKILL);
  agent_->deleteProcess("long", std::nullopt);
}

}  // namespace
}  // namespace boxhaven::testing
