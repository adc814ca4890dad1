// The agent client against a real gRPC server on a socketpair: what goes on the wire for every
// operation, how answers and failures come back, and how the client behaves when the connection
// ends.
#include "Boxhaven/Agent/Vevader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "Boxhaven/Agent/RPCError.h"
#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenProto/SandboxContext.pb.h"
#include "tests/Agent/RecordingAgent.h"
#include "tests/Agent/WireReader.h"

namespace boxhaven {
namespace {

namespace api = com::vurad::boxhaven::sandbox::v3;
using testing::RecordingAgent;
using testing::WireMessage;
using Clock = std::chrono::steady_clock;

class VevaderTest : public ::testing::Test {
 protected:
  void TearDown() override { client.close(); }

  WireMessage onlyRequest(const std::string& method) {
    const auto call = agent.onlyCall();
    EXPECT_EQ(call.method, method);
    return WireMessage(call.request);
  }

  RecordingAgent agent;
  Vevader client{agent.takeClientFd()};
};

template <class F>
RPCError expectRPCError(F&& f) {
  try {
    f();
  } catch (const RPCError& e) {
    return e;
  }
  ADD_FAILURE() << "no RPCError thrown";
  return RPCError(RPCError::Code::ok, "");
}

template <class F>
BoxhavenError expectBoxhavenError(F&& f) {
  try {
    f();
  } catch (const BoxhavenError& e) {
    return e;
  }
  ADD_FAILURE() << "no BoxhavenError thrown";
  return BoxhavenError(BoxhavenError::Code::unknown, "");
}

TEST_F(VevaderTest, CreateProcessSendsOnlyTheFieldsGiven) {
  oci::Spec spec;
  spec.hostname = "c1";
  client.createProcess("p1", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, spec,
                       std::nullopt);
  const WireMessage wire = onlyRequest("CreateProcess");
  EXPECT_EQ(wire.numbers(), (std::vector<std::uint32_t>{1, 4, 7}));
  EXPECT_EQ(wire.string(1), "p1");
  EXPECT_EQ(wire.varint(4), 0u) << "stdout 0 is present with its value";
  const auto json = nlohmann::json::parse(wire.string(7));
  EXPECT_EQ(json.at("hostname"), "c1");
  EXPECT_EQ(json.at("ociVersion"), "");
}

TEST_F(VevaderTest, CreateProcessWithEverythingGiven) {
  client.createProcess("p1", "c1", 0x10000000, 0x10000001, 0x10000002, "/usr/bin/runtime",
                       oci::Spec{}, std::string("\x01\x02", 2));
  const WireMessage wire = onlyRequest("CreateProcess");
  EXPECT_EQ(wire.numbers(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(wire.string(2), "c1");
  EXPECT_EQ(wire.varint(3), 0x10000000u);
  EXPECT_EQ(wire.varint(5), 0x10000002u);
  EXPECT_EQ(wire.string(6), "/usr/bin/runtime");
  EXPECT_EQ(wire.string(8), std::string("\x01\x02", 2));
}

TEST_F(VevaderTest, CreateProcessWithUnencodableSpecSendsNothing) {
  oci::Spec spec;
  spec.hostname = "\xff";
  const auto error = expectBoxhavenError([&] {
    client.createProcess("p1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         spec, std::nullopt);
  });
  EXPECT_TRUE(error.isCode(BoxhavenError::Code::invalidArgument));
  EXPECT_TRUE(agent.calls().empty());
}

// Every per-process call carries field 2 only when a container is named.
TEST_F(VevaderTest, ProcessCallsSendContainerIDOnlyWhenGiven) {
  struct Case {
    const char* method;
    std::function<void(const std::optional<std::string>&)> call;
    std::vector<std::uint32_t> fieldsWithoutContainer;
  };
  const std::vector<Case> cases = {
      {"StartProcess", [&](auto& c) { client.startProcess("p", c); }, {1}},
      {"DeleteProcess", [&](auto& c) { client.deleteProcess("p", c); }, {1}},
      {"CloseProcessStdin", [&](auto& c) { client.closeProcessStdin("p", c); }, {1}},
      {"WaitProcess", [&](auto& c) { client.waitProcess("p", c); }, {1}},
      {"KillProcess", [&](auto& c) { client.signalProcess("p", c, 15); }, {1, 3}},
      {"ResizeProcess", [&](auto& c) { client.resizeProcess("p", c, 80, 24); }, {1, 3, 4}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    for (const std::optional<std::string>& container :
         {std::optional<std::string>(), std::optional<std::string>("c1")}) {
      c.call(container);
      const auto call = agent.calls().at(seen++);
      EXPECT_EQ(call.method, c.method);
      const WireMessage wire(call.request);
      auto want = c.fieldsWithoutContainer;
      if (container) want.insert(want.begin() + 1, 2);
      EXPECT_EQ(wire.numbers(), want);
      EXPECT_EQ(wire.string(1), "p");
      if (container) {
        EXPECT_EQ(wire.string(2), "c1");
      }
    }
  }
  // Field numbers of the remaining values.
  const auto all = agent.calls();
  const WireMessage kill(all.at(8).request);
  EXPECT_EQ(kill.varint(3), 15u);
  const WireMessage resize(all.at(10).request);
  EXPECT_EQ(resize.varint(3), 24u) << "rows";
  EXPECT_EQ(resize.varint(4), 80u) << "columns";
}

TEST_F(VevaderTest, StartProcessAndKillReturnTheAgentsNumbers) {
  api::StartProcessResponse started;
  started.set_pid(4242);
  agent.answer("StartProcess", {started.SerializeAsString()});
  api::KillResponse killed;
  killed.set_result(-3);
  agent.answer("Kill", {killed.SerializeAsString()});

  EXPECT_EQ(client.startProcess("p", std::nullopt), 4242);
  EXPECT_EQ(client.kill(7, 9), -3);
  const WireMessage kill(agent.calls().at(1).request);
  EXPECT_EQ(kill.numbers(), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(kill.varint(1), 7u);
  EXPECT_EQ(kill.varint(3), 9u);
}

TEST_F(VevaderTest, GetenvOfAnUnsetVariableIsEmpty) {
  api::GetenvResponse set;
  set.set_value("/bin");
  agent.answer("Getenv", {std::string()});  // value absent
  agent.answer("Getenv", {set.SerializeAsString()});
  EXPECT_EQ(client.getenv("NOPE"), "");
  EXPECT_EQ(client.getenv("PATH"), "/bin");
  EXPECT_EQ(WireMessage(agent.calls().at(0).request).string(1), "NOPE");
}

TEST_F(VevaderTest, SetenvSendsAnEmptyValueAsPresent) {
  client.setenv("EMPTY", "");
  const WireMessage wire = onlyRequest("Setenv");
  EXPECT_EQ(wire.numbers(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(wire.string(2), "");
}

TEST_F(VevaderTest, StandardSetupSequence) {
  client.standardSetup();
  const auto calls = agent.calls();
  ASSERT_EQ(agent.methods(), (std::vector<std::string>{"IpLinkSet", "Setenv", "Mount", "Mount"}));
  const WireMessage lo(calls[0].request);
  EXPECT_EQ(lo.numbers(), (std::vector<std::uint32_t>{1, 2})) << "no MTU for loopback";
  EXPECT_EQ(lo.string(1), "lo");
  EXPECT_EQ(lo.varint(2), 1u);
  const WireMessage path(calls[1].request);
  EXPECT_EQ(path.string(1), "PATH");
  EXPECT_EQ(path.string(2), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  const WireMessage tmp(calls[2].request);
  EXPECT_EQ(tmp.numbers(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(tmp.string(1), "tmpfs");
  EXPECT_EQ(tmp.string(2), "tmpfs");
  EXPECT_EQ(tmp.string(3), "/tmp");
  const WireMessage pts(calls[3].request);
  EXPECT_EQ(pts.string(1), "devpts");
  EXPECT_EQ(pts.string(3), "/dev/pts");
  EXPECT_EQ(pts.strings(4), (std::vector<std::string>{"gid=5", "mode=620", "ptmxmode=666"}));
}

TEST_F(VevaderTest, StandardSetupStopsAtTheFirstFailure) {
  agent.fail("Setenv", grpc::Status(grpc::StatusCode::INTERNAL, "no env"));
  const auto error = expectRPCError([&] { client.standardSetup(); });
  EXPECT_EQ(error.code(), RPCError::Code::internalError);
  EXPECT_EQ(error.message(), "no env");
  EXPECT_EQ(agent.methods(), (std::vector<std::string>{"IpLinkSet", "Setenv"}));
}

TEST_F(VevaderTest, EnableRosettaSendsTheBinfmtTextsLiterally) {
  client.enableRosetta();
  const auto calls = agent.calls();
  ASSERT_EQ(agent.methods(), (std::vector<std::string>{"Mount", "SetupEmulator"}));
  const WireMessage mount(calls[0].request);
  EXPECT_EQ(mount.numbers(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(mount.string(1), "virtiofs");
  EXPECT_EQ(mount.string(2), "rosetta");
  EXPECT_EQ(mount.string(3), "/run/rosetta");
  const WireMessage emulator(calls[1].request);
  EXPECT_EQ(emulator.numbers(), (std::vector<std::uint32_t>{1, 2, 3, 5, 6, 7}))
      << "offset is empty and so not written";
  EXPECT_EQ(emulator.string(1), "/run/rosetta/rosetta");
  EXPECT_EQ(emulator.string(2), "x86_64");
  EXPECT_EQ(emulator.string(3), "M");
  const std::string magic = emulator.string(5);
  const std::string mask = emulator.string(6);
  EXPECT_EQ(magic.size(), 71u);
  EXPECT_EQ(mask.size(), 80u);
  EXPECT_EQ(magic.substr(0, 7), "\\x7fELF");
  EXPECT_EQ(magic.substr(magic.size() - 8), "\\x3e\\x00");
  EXPECT_EQ(mask.substr(0, 8), "\\xff\\xff");
  EXPECT_EQ(mask.substr(mask.size() - 16), "\\xfe\\xff\\xff\\xff");
  EXPECT_EQ(emulator.string(7), "CF");
}

TEST_F(VevaderTest, FileAndMountOperations) {
  oci::Mount mount{"ext4",
                   "/dev/vdb",
                   "/run/container/c1/rootfs",
                   {"rw"},
                   std::vector<oci::LinuxIDMapping>{{0, 1000, 1}},
                   std::nullopt};
  client.mount(mount);
  client.umount("/mnt", 2);
  client.mkdir("/a/b", true, 0755);
  client.writeFile("/etc/x", std::string("a\0b", 3), {true, false, true}, 0644);
  client.sync();
  const auto calls = agent.calls();
  ASSERT_EQ(agent.methods(),
            (std::vector<std::string>{"Mount", "Umount", "Mkdir", "WriteFile", "Sync"}));

  const WireMessage m(calls[0].request);
  EXPECT_EQ(m.numbers(), (std::vector<std::uint32_t>{1, 2, 3, 4})) << "mappings are not sent";
  const WireMessage u(calls[1].request);
  EXPECT_EQ(u.string(1), "/mnt");
  EXPECT_EQ(u.varint(2), 2u);
  const WireMessage d(calls[2].request);
  EXPECT_EQ(d.string(1), "/a/b");
  EXPECT_EQ(d.varint(2), 1u);
  EXPECT_EQ(d.varint(3), 0755u);
  const WireMessage w(calls[3].request);
  EXPECT_EQ(w.string(2), std::string("a\0b", 3));
  EXPECT_EQ(w.varint(3), 0644u);
  const WireMessage flags = w.message(4);
  EXPECT_EQ(flags.numbers(), (std::vector<std::uint32_t>{1, 3})) << "append false is not written";
  EXPECT_TRUE(calls[4].request.empty());
}

TEST_F(VevaderTest, FilesystemOperationsSelectTheirOneofMember) {
  client.filesystemOperation(FilesystemOperation::trim, "/", std::nullopt);
  client.filesystemOperation(FilesystemOperation::freeze, "/data", "c1");
  client.filesystemOperation(FilesystemOperation::thaw, "/data", std::nullopt);
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 3u);
  const WireMessage trim(calls[0].request);
  EXPECT_EQ(trim.numbers(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(trim.message(2).numbers(), (std::vector<std::uint32_t>{1})) << "one_shot schedule";
  const WireMessage freeze(calls[1].request);
  EXPECT_EQ(freeze.numbers(), (std::vector<std::uint32_t>{1, 3, 5}));
  EXPECT_EQ(freeze.string(5), "c1");
  const WireMessage thaw(calls[2].request);
  EXPECT_EQ(thaw.numbers(), (std::vector<std::uint32_t>{1, 4}));
}

TEST_F(VevaderTest, LinkAddressAndRouteRequests) {
  client.up("eth0", 1400);
  client.down("eth0");
  client.addressAdd("eth0", {CIDRv4("192.168.64.5/24"), std::nullopt});
  client.addressAdd("eth0", {CIDRv4("192.168.64.5/24"), CIDRv6("fd00::5/64")});
  client.routeAddLink("eth0", {IPv4Address("10.0.0.1"), std::nullopt, std::nullopt, std::nullopt});
  client.routeAddLink("eth0",
                      {std::nullopt, std::nullopt, IPv6Address("fd01::1"), IPv6Address("fd00::5")});
  client.routeAddDefault("eth0", {});
  client.routeAddDefault("eth0", {IPv4Address("192.168.64.1"), IPv6Address("fd00::1")});
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 8u);

  const WireMessage up(calls[0].request);
  EXPECT_EQ(up.numbers(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(up.varint(3), 1400u);
  const WireMessage down(calls[1].request);
  EXPECT_EQ(down.numbers(), (std::vector<std::uint32_t>{1})) << "up=false, no MTU";
  const WireMessage v4only(calls[2].request);
  EXPECT_EQ(v4only.numbers(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(v4only.string(2), "192.168.64.5/24");
  const WireMessage both(calls[3].request);
  EXPECT_EQ(both.string(3), "fd00::5/64");

  const WireMessage link4(calls[4].request);
  EXPECT_EQ(link4.numbers(), (std::vector<std::uint32_t>{1, 2}))
      << "empty source and no IPv6 fields";
  EXPECT_EQ(link4.string(2), "10.0.0.1/32");
  const WireMessage link6(calls[5].request);
  EXPECT_EQ(link6.numbers(), (std::vector<std::uint32_t>{1, 4, 5}));
  EXPECT_EQ(link6.string(4), "fd01::1/128");
  EXPECT_EQ(link6.string(5), "fd00::5");

  const WireMessage none(calls[6].request);
  EXPECT_EQ(none.numbers(), (std::vector<std::uint32_t>{1}));
  const WireMessage gateways(calls[7].request);
  EXPECT_EQ(gateways.string(2), "192.168.64.1");
  EXPECT_EQ(gateways.string(3), "fd00::1");
}

TEST_F(VevaderTest, ResolverAndHostsConfiguration) {
  client.configureDNS(DNS{{"192.168.64.1", "::1"}, "example.org", {"a", "b"}, {"ndots:2"}},
                      "/etc/resolv.conf");
  client.configureDNS(DNS{{"192.168.64.1"}, std::nullopt, {}, {}}, "/r");
  Hosts hosts = Hosts::defaultHosts();
  hosts.entries.push_back({"192.168.64.5", {"c1"}, "self"});
  hosts.comment = "generated";
  client.configureHosts(hosts, "/etc/hosts");
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 3u);

  const WireMessage dns(calls[0].request);
  EXPECT_EQ(dns.string(1), "/etc/resolv.conf");
  EXPECT_EQ(dns.strings(2), (std::vector<std::string>{"192.168.64.1", "::1"}));
  EXPECT_EQ(dns.string(3), "example.org");
  EXPECT_EQ(dns.strings(4), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dns.strings(5), (std::vector<std::string>{"ndots:2"}));
  EXPECT_FALSE(WireMessage(calls[1].request).has(3)) << "no domain";

  const WireMessage h(calls[2].request);
  EXPECT_EQ(h.string(1), "/etc/hosts");
  ASSERT_EQ(h.count(2), 7u);
  EXPECT_EQ(h.string(3), "generated");
  const WireMessage first(h.fields()[1].bytes);
  EXPECT_EQ(first.numbers(), (std::vector<std::uint32_t>{1, 2})) << "no comment";
  EXPECT_EQ(first.string(1), "127.0.0.1");
  const WireMessage last(h.fields()[7].bytes);
  EXPECT_EQ(last.string(1), "192.168.64.5");
  EXPECT_EQ(last.strings(2), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(last.string(3), "self");
}

TEST_F(VevaderTest, InvalidNameserverIsRefusedBeforeAnyCall) {
  const auto error = expectBoxhavenError([&] {
    client.configureDNS(DNS{{"localhost"}, std::nullopt, {}, {}}, "/etc/resolv.conf");
  });
  EXPECT_TRUE(error.isCode(BoxhavenError::Code::invalidArgument));
  EXPECT_EQ(error.message(), "nameserver 'localhost' is not a valid IPv4 or IPv6 address");
  EXPECT_TRUE(agent.calls().empty());
}

TEST_F(VevaderTest, ContainerStatisticsCategoriesAndResults) {
  api::ContainerStatisticsResponse response;
  auto* c1 = response.add_containers();
  c1->set_container_id("c1");
  c1->mutable_process()->set_current(3);
  c1->mutable_process()->set_limit(64);
  c1->mutable_cpu()->set_usage_usec(1000);
  auto* net = c1->add_networks();
  net->set_interface("eth0");
  net->set_receivedbytes(77);
  response.add_containers()->set_container_id("c2");
  agent.answer("ContainerStatistics", {response.SerializeAsString()});

  const auto stats = client.containerStatistics(
      {"c1", "c2"}, StatCategory::memoryEvents() | StatCategory::process() | StatCategory::cpu());
  client.containerStatistics({}, StatCategory{});

  const auto calls = agent.calls();
  const WireMessage wire(calls[0].request);
  EXPECT_EQ(wire.strings(1), (std::vector<std::string>{"c1", "c2"}));
  ASSERT_EQ(wire.count(2), 1u) << "categories travel as one packed run";
  EXPECT_EQ(WireMessage::packed(wire.string(2)), (std::vector<std::uint64_t>{1, 3, 6}));
  EXPECT_TRUE(calls[1].request.empty()) << "empty set sends an empty list";

  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].id, "c1");
  EXPECT_EQ(stats[0].process, (ProcessStatistics{3, 64}));
  ASSERT_TRUE(stats[0].cpu.has_value());
  EXPECT_EQ(stats[0].cpu->usageUsec, 1000u);
  EXPECT_FALSE(stats[0].memory.has_value());
  ASSERT_EQ(stats[0].networks.size(), 1u);
  EXPECT_EQ(stats[0].networks[0].interface, "eth0");
  EXPECT_EQ(stats[0].networks[0].receivedBytes, 77u);
  EXPECT_EQ(stats[1], (ContainerStatistics{"c2", {}, {}, {}, {}, {}, {}}));
}

TEST_F(VevaderTest, ClockSysctlAndSocketRelays) {
  client.setTime(1700000000, 250000);
  client.sysctl({{"net.ipv4.ip_forward", "1"}});
  UnixSocketConfiguration into("/host/agent.sock", "/run/agent.sock", 0600);
  UnixSocketConfiguration outOf("/run/db.sock", "/host/db.sock", std::nullopt,
                                UnixSocketConfiguration::Direction::outOf);
  client.relaySocket(0x10000005, into);
  client.relaySocket(0x10000006, outOf);
  client.stopSocketRelay(into);
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 5u);

  const WireMessage time(calls[0].request);
  EXPECT_EQ(time.varint(1), 1700000000u);
  EXPECT_EQ(time.varint(2), 250000u);
  const WireMessage sysctl(calls[1].request);
  const WireMessage entry = sysctl.message(1);
  EXPECT_EQ(entry.string(1), "net.ipv4.ip_forward");
  EXPECT_EQ(entry.string(2), "1");

  const WireMessage relayIn(calls[2].request);
  EXPECT_EQ(relayIn.numbers(), (std::vector<std::uint32_t>{1, 2, 3, 4})) << "INTO is 0";
  EXPECT_EQ(relayIn.string(1), into.id());
  EXPECT_EQ(relayIn.varint(2), 0x10000005u);
  EXPECT_EQ(relayIn.string(3), "/run/agent.sock");
  EXPECT_EQ(relayIn.varint(4), 0600u);
  const WireMessage relayOut(calls[3].request);
  EXPECT_EQ(relayOut.numbers(), (std::vector<std::uint32_t>{1, 2, 3, 5}));
  EXPECT_EQ(relayOut.string(3), "/run/db.sock");
  EXPECT_EQ(relayOut.varint(5), 1u);
  const WireMessage stop(calls[4].request);
  EXPECT_EQ(stop.numbers(), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(stop.string(1), into.id());
  EXPECT_NE(into.id(), outOf.id());
  EXPECT_EQ(into.id().size(), 36u);
}

TEST_F(VevaderTest, WaitProcessReturnsExitCodeAndTime) {
  api::WaitProcessResponse exited;
  exited.set_exitcode(3);
  exited.mutable_exited_at()->set_seconds(1700000000);
  exited.mutable_exited_at()->set_nanos(500000000);
  agent.answer("WaitProcess", {exited.SerializeAsString()});
  api::WaitProcessResponse noTime;
  noTime.set_exitcode(0);
  agent.answer("WaitProcess", {noTime.SerializeAsString()});

  const ExitStatus first = client.waitProcess("p", "c1");
  EXPECT_EQ(first.exitCode, 3);
  EXPECT_EQ(first.exitedAt.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::milliseconds(500));
  const ExitStatus second = client.waitProcess("p", std::nullopt);
  EXPECT_EQ(second.exitedAt.time_since_epoch().count(), 0) << "absent time is the epoch";
}

TEST_F(VevaderTest, WaitProcessTimeoutBecomesTimeoutError) {
  agent.hang("WaitProcess");
  const auto start = Clock::now();
  const auto error = expectBoxhavenError([&] { client.waitProcess("p", std::nullopt, 1); });
  const auto took = Clock::now() - start;
  EXPECT_TRUE(error.isCode(BoxhavenError::Code::timeout)) << error.what();
  EXPECT_EQ(error.message(), "failed to wait for process exit within timeout of 1 seconds");
  ASSERT_TRUE(error.cause());
  try {
    std::rethrow_exception(error.cause());
  } catch (const RPCError& cause) {
    EXPECT_EQ(cause.code(), RPCError::Code::deadlineExceeded);
  }
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The connection is still good after a deadline.
  EXPECT_EQ(client.getenv("X"), "");
}

TEST_F(VevaderTest, WaitProcessWithAHugeTimeoutStillWaits) {
  api::WaitProcessResponse exited;
  exited.set_exitcode(4);
  agent.answer("WaitProcess", {exited.SerializeAsString()});
  EXPECT_EQ(client.waitProcess("p", std::nullopt, std::numeric_limits<std::int64_t>::max()).exitCode, 4);
}

TEST(VevaderDescriptor, UnusableDescriptorsAreRefusedWithAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const int closed = fds[0];
  const auto notOpen = expectBoxhavenError([&] { Vevader client(closed); });
  EXPECT_TRUE(notOpen.isCode(BoxhavenError::Code::invalidArgument)) << notOpen.what();
  const auto notSocket = expectBoxhavenError([&] { Vevader client(fds[1]); });
  EXPECT_TRUE(notSocket.isCode(BoxhavenError::Code::invalidArgument)) << notSocket.what();
  EXPECT_NE(::fcntl(fds[1], F_GETFD), 0) << "the refused descriptor is closed";
}

TEST_F(VevaderTest, WaitProcessStopsWhenAsked) {
  agent.hang("WaitProcess");
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return expectBoxhavenError(
        [&] { client.waitProcess("p", std::nullopt, std::nullopt, stop.get_token()); });
  });
  ASSERT_TRUE(agent.waitForCalls(1));
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().isCode(BoxhavenError::Code::cancelled));
}

TEST_F(VevaderTest, CallsFromManyThreadsShareOneConnection) {
  agent.hang("WaitProcess");
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return expectBoxhavenError(
        [&] { client.waitProcess("p", std::nullopt, std::nullopt, stop.get_token()); });
  });
  ASSERT_TRUE(agent.waitForCalls(1));
  // A parked call does not hold up others, and copies used from other threads work at once.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t, copy = client] {
      Vevader mine = copy;
      for (int i = 0; i < 5; ++i) {
        try {
          mine.setenv("K" + std::to_string(t) + "_" + std::to_string(i), "v");
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(agent.calls().size(), 31u);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().isCode(BoxhavenError::Code::cancelled));
}

TEST_F(VevaderTest, AgentStatusesPassThroughUnchanged) {
  agent.fail("WaitProcess", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "agent said so"));
  agent.fail("Mkdir", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "read-only"));
  agent.fail("Stat", grpc::Status(grpc::StatusCode::INTERNAL, "disk"));
  // Without a time-out of ours, a deadline status is the agent's own and not translated.
  auto e1 = expectRPCError([&] { client.waitProcess("p", std::nullopt); });
  EXPECT_EQ(e1.code(), RPCError::Code::deadlineExceeded);
  EXPECT_EQ(e1.message(), "agent said so");
  auto e2 = expectRPCError([&] { client.mkdir("/x", false, 0700); });
  EXPECT_EQ(e2.code(), RPCError::Code::permissionDenied);
  EXPECT_EQ(e2.message(), "read-only");
  auto e3 = expectRPCError([&] { client.stat("/", "/x"); });
  EXPECT_EQ(e3.code(), RPCError::Code::internalError);
}

TEST_F(VevaderTest, StatConvertsAndTranslatesFailures) {
  api::StatResponse ok;
  auto* s = ok.mutable_stat();
  s->set_dev(1);
  s->set_ino(2);
  s->set_mode(0100644);
  s->set_nlink(1);
  s->set_uid(1000);
  s->set_gid(100);
  s->set_size(4096);
  s->set_blksize(512);
  s->set_blocks(8);
  s->mutable_mtime()->set_seconds(1700000000);
  s->mutable_mtime()->set_nanos(7);
  agent.answer("Stat", {ok.SerializeAsString()});
  api::StatResponse failed;
  failed.set_error("permission denied");
  agent.answer("Stat", {failed.SerializeAsString()});
  agent.fail("Stat", grpc::Status(grpc::StatusCode::NOT_FOUND, "no such file"));

  const Stat st = client.stat("/run/container/c1/rootfs", "/etc/passwd");
  const WireMessage wire(agent.calls().at(0).request);
  EXPECT_EQ(wire.string(1), "/etc/passwd");
  EXPECT_EQ(wire.string(2), "/run/container/c1/rootfs");
  EXPECT_EQ(st.mode, 0100644u);
  EXPECT_EQ(st.uid, 1000u);
  EXPECT_EQ(st.size, 4096);
  EXPECT_EQ(st.blocks, 8);
  EXPECT_EQ(st.mtime, (Stat::Time{1700000000, 7}));
  EXPECT_EQ(st.atime, (Stat::Time{0, 0})) << "absent time stamps are zero";

  const auto e1 = expectBoxhavenError([&] { client.stat("/", "/secret"); });
  EXPECT_TRUE(e1.isCode(BoxhavenError::Code::internalError));
  EXPECT_EQ(e1.message(), "stat: permission denied");
  const auto e2 = expectBoxhavenError([&] { client.stat("/", "/missing"); });
  EXPECT_TRUE(e2.isCode(BoxhavenError::Code::notFound));
  EXPECT_EQ(e2.message(), "stat: path not found '/missing'");
  EXPECT_TRUE(e2.cause());
}

std::string copyReport(int status, bool isArchive = false, std::uint64_t size = 0,
                       const std::string& error = "") {
  api::CopyResponse response;
  response.set_status(static_cast<api::CopyResponse::Status>(status));
  response.set_is_archive(isArchive);
  response.set_total_size(size);
  response.set_error(error);
  return response.SerializeAsString();
}

TEST_F(VevaderTest, CopyReadsTheWholeStream) {
  agent.answer("Copy", {copyReport(api::CopyResponse::METADATA, true, 12345),
                        copyReport(api::CopyResponse::COMPLETE)});
  std::vector<CopyMetadata> seen;
  client.copy(Vevader::CopyDirection::copyOut, "/run/container/c1/rootfs", "/var/log", 0x10000009,
              0755, true, true, [&](const CopyMetadata& m) { seen.push_back(m); });
  EXPECT_EQ(seen, (std::vector<CopyMetadata>{{true, 12345}}));
  const WireMessage wire = onlyRequest("Copy");
  EXPECT_EQ(wire.numbers(), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(wire.varint(1), 1u) << "COPY_OUT";
  EXPECT_EQ(wire.string(2), "/var/log");
  EXPECT_EQ(wire.varint(3), 0755u);
  EXPECT_EQ(wire.varint(5), 0x10000009u);
  EXPECT_EQ(wire.string(7), "/run/container/c1/rootfs");
}

TEST_F(VevaderTest, CopyOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    grpc::Status status;
    std::optional<std::string> error;  // BoxhavenError message, or none for success
    size_t metadataCalls;
  };
  const std::vector<Case> cases = {
      {"complete without metadata", {copyReport(1)}, grpc::Status::OK, std::nullopt, 0},
      {"empty stream", {}, grpc::Status::OK, std::nullopt, 0},
      {"error report",
       {copyReport(0, false, 1), copyReport(1, false, 0, "disk full")},
       grpc::Status::OK,
       "copy: disk full",
       1},
      {"unknown status",
       {copyReport(5)},
       grpc::Status::OK,
       "copy: unrecognized response status 5",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.answer("Copy", c.messages, c.status);
    size_t metadataCalls = 0;
    auto run = [&] {
      client.copy(Vevader::CopyDirection::copyIn, "/", "/x", 1, 0644, false, false,
                  [&](const CopyMetadata&) { ++metadataCalls; });
    };
    if (c.error) {
      const auto error = expectBoxhavenError(run);
      EXPECT_TRUE(error.isCode(BoxhavenError::Code::internalError));
      EXPECT_EQ(error.message(), *c.error);
    } else {
      EXPECT_NO_THROW(run());
    }
    EXPECT_EQ(metadataCalls, c.metadataCalls);
  }
  // A stream that ends with a failed status reports the status.
  agent.answer("Copy", {copyReport(0)}, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  const auto error = expectRPCError([&] {
    client.copy(Vevader::CopyDirection::copyIn, "/", "/x", 1, 0644, false, false, nullptr);
  });
  EXPECT_EQ(error.code(), RPCError::Code::unavailable);
  EXPECT_EQ(client.getenv("STILL_USABLE"), "");
}

TEST_F(VevaderTest, BrokenConnectionFailsCallsInFlightAndLater) {
  agent.hang("WaitProcess");
  auto waiting = std::async(std::launch::async, [&] {
    return expectRPCError([&] { client.waitProcess("p", std::nullopt); });
  });
  ASSERT_TRUE(agent.waitForCalls(1));
  agent.breakConnection();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get().code(), RPCError::Code::unavailable);
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const auto error = expectRPCError([&] { client.setenv("A", "b"); });
    EXPECT_EQ(error.code(), RPCError::Code::unavailable);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "fails fast, no reconnecting";
  }
  EXPECT_EQ(agent.calls().size(), 1u);
}

TEST_F(VevaderTest, CopiesShareTheConnectionAndCloseEndsIt) {
  Vevader copy = client;
  copy.sync();
  client.close();
  client.close();  // closing again is harmless
  for (auto* c : {&client, &copy}) {
    const auto error = expectRPCError([&] { c->sync(); });
    EXPECT_EQ(error.code(), RPCError::Code::unavailable);
  }
  EXPECT_EQ(agent.calls().size(), 1u);
}

TEST_F(VevaderTest, CloseLetsCallsInFlightFinish) {
  Vevader other = client;
  agent.hang("WaitProcess");
  std::promise<Clock::time_point> started;
  auto waiting = std::async(std::launch::async, [&] {
    started.set_value(Clock::now());
    return expectBoxhavenError([&] { other.waitProcess("p", std::nullopt, 1); });
  });
  ASSERT_TRUE(agent.waitForCalls(1));
  client.close();
  // The call's 1 s deadline was set after `started`; close() may return only once it ended.
  EXPECT_GE(Clock::now() - started.get_future().get(), std::chrono::milliseconds(990));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().isCode(BoxhavenError::Code::timeout));
}

TEST(VevaderTransport, OwnsTheSocketAndClosesItOnClose) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Vevader client(fds[0]);
  // No agent answers on the other end: the call fails once the deadline passes.
  EXPECT_THROW(client.waitProcess("p", std::nullopt, 1), BoxhavenError);
  client.close();
  // The peer sees end of file once the transport let go of its end.
  char buffer[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  bool eof = false;
  while (!eof && Clock::now() < deadline) {
    pollfd p{fds[1], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) eof = ::read(fds[1], buffer, sizeof buffer) == 0;
  }
  EXPECT_TRUE(eof);
  ::close(fds[1]);
}

TEST(VevaderTransport, RefusesANegativeDescriptor) { EXPECT_THROW(Vevader(-1), BoxhavenError); }

}  // namespace
}  // namespace boxhaven
