// The NAT network for real, inside network namespaces made by the test: the test's own "host"
// namespace holds the bridge, its rules and relay; an "outside" namespace routed from it stands
// for the internet with a DNS server and a server that tells clients their address; each
// sandbox stand-in is a namespace of its own with the guest end of its link. No packet leaves
// these namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "Boxhaven/Network/NATNetworkInterface.h"
#include "Boxhaven/Network/NFTables.h"
#include "Boxhaven/Network/Netlink.h"
#include "Boxhaven/Network/VmnetNetwork.h"
#include "BoxhavenError/BoxhavenError.h"
#include "tests/Network/NamespaceSupport.h"

namespace boxhaven {
namespace {

using namespace std::chrono_literals;
using test::inNamespace;

const IPv4Address kHostOutside("198.51.100.1");
const IPv4Address kOutside("198.51.100.2");
const IPv4Address kResolved("203.0.113.7");
constexpr std::uint16_t kWhoamiPort = 8080;
constexpr const char* kName = "sandbox-test.example";

// A machine stand-in: its namespace, its interface and its attached link, configured as the
// guest agent would (address, up, default route through the gateway).
struct Sandbox {
  int netns = -1;
  std::shared_ptr<Interface> interface;
  std::unique_ptr<AttachedLink> link;

  IPv4Address address() const { return interface->ipv4Address().address(); }
  ~Sandbox() {
    link.reset();
    if (netns >= 0) close(netns);
  }
};

class NATNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces, links and nftables";
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(original_, 0);
    // The whole host side of the test lives in a namespace of its own.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    Netlink host;
    host.setLinkUp(*host.linkIndex("lo"), true);

    char folder[] = "/tmp/corvex-nat-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    work_ = folder;
    settings_.runDirectory = work_ / "run";
    settings_.resolvConf = work_ / "resolv.conf";
    std::ofstream(settings_.resolvConf)
        << "# test resolver\nnameserver " << kOutside.description() << "\n";

    outside_ = test::newNamespace();
    host.createVeth({"wan0", 0, "wan0", outside_, std::nullopt, 1500});
    int wan = *host.linkIndex("wan0");
    host.addAddress(wan, CIDRv4(kHostOutside, 24u));
    host.setLinkUp(wan, true);
    host.addRoute(CIDRv4("0.0.0.0/0"), kOutside, wan);
    inNamespace(outside_, [&] {
      Netlink netlink;
      netlink.setLinkUp(*netlink.linkIndex("lo"), true);
      int index = *netlink.linkIndex("wan0");
      netlink.addAddress(index, CIDRv4(kOutside, 24u));
      netlink.setLinkUp(index, true);
      return 0;
    });
    startOutsideServers();
  }

  void TearDown() override {
    network_.reset();
    if (servers_ > 0) {
      kill(servers_, SIGKILL);
      waitpid(servers_, nullptr, 0);
    }
    if (outside_ >= 0) close(outside_);
    if (original_ >= 0) {
      setns(original_, CLONE_NEWNET);
      close(original_);
    }
    std::error_code ignored;
    if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
  }

  void startOutsideServers() {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const std::string script = std::string(CORVEX_SOURCE_DIR) + "/tests/Network/outside_servers.py";
    const std::string whoami = std::to_string(kWhoamiPort);
    const std::string answer = std::string(kName) + "=" + kResolved.description();
    const std::string address = kOutside.description();
    servers_ = fork();
    ASSERT_GE(servers_, 0);
    if (servers_ == 0) {
      if (setns(outside_, CLONE_NEWNET) != 0 || dup2(ready[1], 1) < 0) _exit(127);
      execlp("python3", "python3", script.c_str(), address.c_str(), whoami.c_str(), answer.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char line[16] = {};
    pollfd fd{ready[0], POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 20000), 1) << "outside servers did not start";
    ASSERT_GT(read(ready[0], line, sizeof(line) - 1), 0);
    close(ready[0]);
    ASSERT_EQ(std::string(line).substr(0, 5), "ready");
  }

  VmnetNetwork& network() {
    if (!network_)
      network_ = std::make_unique<VmnetNetwork>(VmnetNetwork::Mode::shared, std::nullopt,
                                                std::nullopt, settings_);
    return *network_;
  }

  // A stand-in machine for `id`, attached and configured.
  std::unique_ptr<Sandbox> sandbox(const std::string& id) {
    auto box = std::make_unique<Sandbox>();
    box->netns = test::newNamespace();
    box->interface = network().createInterface(id);
    box->link = dynamic_cast<AttachableInterface&>(*box->interface).attach(box->netns, "eth0");
    configureGuest(box->netns, *box->interface, "eth0");
    return box;
  }

  static void configureGuest(int netns, const Interface& interface, const std::string& name) {
    auto netlink = Netlink::inNamespace(netns);
    netlink.setLinkUp(*netlink.linkIndex("lo"), true);
    int index = *netlink.linkIndex(name);
    netlink.addAddress(index, interface.ipv4Address());
    netlink.setLinkUp(index, true);
    if (interface.ipv4Gateway())
      netlink.addRoute(CIDRv4("0.0.0.0/0"), *interface.ipv4Gateway(), index);
  }

  static std::vector<std::string> linksStartingWith(const std::string& prefix) {
    std::vector<std::string> found;
    Netlink netlink;
    for (const auto& name : netlink.linkNames()) {
      if (name.starts_with(prefix)) found.push_back(name);
    }
    return found;
  }

  // Whether something in this namespace listens on port 53 (UDP or TCP).
  static bool port53Bound() {
    for (const char* table : {"/proc/thread-self/net/udp", "/proc/thread-self/net/tcp"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the column titles
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        if (fields >> slot >> local && local.ends_with(":0035")) return true;
      }
    }
    return false;
  }

  int original_ = -1;
  int outside_ = -1;
  pid_t servers_ = -1;
  std::filesystem::path work_;
  VmnetNetwork::Settings settings_;
  std::unique_ptr<VmnetNetwork> network_;
};

TEST_F(NATNetworkTest, SandboxReachesOutsideThroughNATAndResolvesThroughTheRelay) {
  auto one = sandbox("one");
  const IPv4Address gateway = network().ipv4Gateway();
  EXPECT_EQ(network().subnet().description(), "192.168.64.0/24");
  EXPECT_EQ(one->interface->ipv4Address().description(), "192.168.64.2/24");
  EXPECT_EQ(one->interface->ipv4Gateway(), IPv4Address("192.168.64.1"));

  auto seen = inNamespace(one->netns, [] { return test::tcpRead(kOutside, kWhoamiPort, 5s); });
  ASSERT_TRUE(seen.has_value()) << "the outside server was not reached";
  EXPECT_EQ(*seen, kHostOutside.description()) << "the outside must see the host's address";

  EXPECT_EQ(inNamespace(one->netns, [&] { return test::resolveUDP(gateway, kName, 5s); }),
            kResolved);
  EXPECT_EQ(inNamespace(one->netns, [&] { return test::resolveTCP(gateway, kName, 5s); }),
            kResolved);
  // An unknown name comes back as the upstream's negative answer, not as an address.
  EXPECT_EQ(
      inNamespace(one->netns, [&] { return test::resolveUDP(gateway, "missing.example", 5s); }),
      std::nullopt);

  // Even with a route to the subnet, the outside reaches neither the relay (it answers only its
  // subnet) nor a sandbox (only answers to the sandbox's own connections come in).
  inNamespace(outside_, [&] {
    Netlink netlink;
    netlink.addRoute(network().subnet(), kHostOutside, *netlink.linkIndex("wan0"));
    return 0;
  });
  EXPECT_EQ(inNamespace(outside_, [&] { return test::resolveUDP(gateway, kName, 1500ms); }),
            std::nullopt);
  test::Server server(
      inNamespace(one->netns, [] { return test::listenTCP(IPv4Address(0u), 9003); }), "one");
  EXPECT_EQ(inNamespace(outside_, [&] { return test::tcpRead(one->address(), 9003, 1500ms); }),
            std::nullopt);
  EXPECT_EQ(test::tcpRead(one->address(), 9003, 5s), "one");
}

TEST_F(NATNetworkTest, RelayFollowsResolvConfAndTriesEachResolverInTurn) {
  auto one = sandbox("one");
  const IPv4Address gateway = network().ipv4Gateway();
  auto resolve = [&](std::chrono::milliseconds timeout) {
    return inNamespace(one->netns, [&] { return test::resolveUDP(gateway, kName, timeout); });
  };
  auto resolveOverTCP = [&](std::chrono::milliseconds timeout) {
    return inNamespace(one->netns, [&] { return test::resolveTCP(gateway, kName, timeout); });
  };
  // A resolver that never answers (no such host) and one that refuses (nothing listens on the
  // host's loopback port 53) are passed over for the next one.
  std::ofstream(settings_.resolvConf)
      << "nameserver 198.51.100.9\nnameserver 127.0.0.1\nnameserver " << kOutside.description()
      << "\n";
  EXPECT_EQ(resolve(6s), kResolved);
  EXPECT_EQ(resolveOverTCP(6s), kResolved);
  // Without a working resolver there is no answer; once the file names one again, there is.
  std::ofstream(settings_.resolvConf) << "nameserver 127.0.0.1\n";
  EXPECT_EQ(resolve(1500ms), std::nullopt);
  EXPECT_EQ(resolveOverTCP(1500ms), std::nullopt);
  std::ofstream(settings_.resolvConf)
      << "search example\nnameserver " << kOutside.description() << "\n";
  EXPECT_EQ(resolve(5s), kResolved);
}

TEST_F(NATNetworkTest, SandboxesReachNeitherEachOtherNorHostServicesButHostReachesThem) {
  // Bridged traffic skips the IP hooks here, so that isolated bridge ports alone must keep the
  // sandboxes apart (with the hooks on, the forward rules would drop it as well).
  if (std::ofstream calls{"/proc/sys/net/bridge/bridge-nf-call-iptables"}) calls << "0\n";
  auto one = sandbox("one");
  auto two = sandbox("two");
  const IPv4Address gateway = network().ipv4Gateway();

  test::Server twoServer(
      inNamespace(two->netns, [] { return test::listenTCP(IPv4Address(0u), 9000); }), "two");
  test::Server hostServer(test::listenTCP(IPv4Address(0u), 9001), "host");
  // Both listen: the outside reaches the host's service, and the host reaches sandbox two.
  EXPECT_EQ(inNamespace(outside_, [&] { return test::tcpRead(kHostOutside, 9001, 5s); }), "host");
  EXPECT_EQ(test::tcpRead(two->address(), 9000, 5s), "two");

  auto toTwo = inNamespace(one->netns, [&] { return test::tcpRead(two->address(), 9000, 1500ms); });
  EXPECT_EQ(toTwo, std::nullopt) << "sandbox one reached sandbox two";
  auto toGateway = inNamespace(one->netns, [&] { return test::tcpRead(gateway, 9001, 1500ms); });
  EXPECT_EQ(toGateway, std::nullopt) << "sandbox one reached a host service on the gateway";
  auto toHostOutside =
      inNamespace(one->netns, [&] { return test::tcpRead(kHostOutside, 9001, 1500ms); });
  EXPECT_EQ(toHostOutside, std::nullopt) << "sandbox one reached a host service on another address";

  test::Server oneServer(
      inNamespace(one->netns, [] { return test::listenTCP(IPv4Address(0u), 9002); }), "one");
  EXPECT_EQ(test::tcpRead(one->address(), 9002, 5s), "one") << "the host must reach a sandbox";
}

TEST_F(NATNetworkTest, AttachNamesTheGuestEndAndSetsTheMACAndMTU) {
  int netns = test::newNamespace();
  const MACAddress mac("02:42:ac:11:00:09");
  NATNetworkInterface interface(CIDRv4("192.168.64.100/24"), network().ipv4Gateway(),
                                network().reference(), mac, 1400);
  auto link = interface.attach(netns, "eth3");
  EXPECT_EQ(inNamespace(netns, [] { return test::linkMac("eth3"); }), mac);
  EXPECT_EQ(network().reference()->attachedLinks(), std::vector<std::string>{link->hostName()});
  configureGuest(netns, interface, "eth3");
  EXPECT_EQ(inNamespace(netns, [] { return test::tcpRead(kOutside, kWhoamiPort, 5s); }),
            kHostOutside.description());

  // Giving the link back removes both ends.
  link.reset();
  EXPECT_EQ(inNamespace(netns, [] { return Netlink().linkIndex("eth3"); }), std::nullopt);
  EXPECT_TRUE(network().reference()->attachedLinks().empty());

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "invalidArgument: \"invalid interface name \""},
      {"a/b", "invalidArgument: \"invalid interface name a/b\""},
      {"sixteen-chars-xx", "invalidArgument: \"invalid interface name sixteen-chars-xx\""},
  };
  for (const auto& [name, text] : refused) {
    try {
      interface.attach(netns, name);
      ADD_FAILURE() << "attached as '" << name << "'";
    } catch (const BoxhavenError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  NATNetworkInterface multicast(CIDRv4("192.168.64.101/24"), std::nullopt, network().reference(),
                                MACAddress("01:00:5e:00:00:01"));
  try {
    multicast.attach(netns, "eth4");
    ADD_FAILURE() << "attached with a multicast MAC";
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(std::string(e.what()), "invalidArgument: \"invalid mac address 01:00:5e:00:00:01\"");
  }
  close(netns);
}

TEST_F(NATNetworkTest, TeardownLeavesNoBridgeVethRuleOrRelay) {
  auto one = sandbox("one");
  auto reference = network().reference();
  const std::string bridge = reference->bridgeName();
  const std::string table = reference->tableName();
  const auto lockFile = reference->lockFile();
  std::weak_ptr<HostNATNetwork> weak = reference;
  reference.reset();
  ASSERT_EQ(linksStartingWith(bridge).size(), 2u);  // the bridge and the sandbox's host end
  EXPECT_TRUE(NFTables::hasTable("inet", table));
  EXPECT_TRUE(port53Bound());
  EXPECT_TRUE(std::filesystem::exists(lockFile));

  network_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(linksStartingWith(bridge), std::vector<std::string>{});
  EXPECT_FALSE(NFTables::hasTable("inet", table));
  EXPECT_FALSE(port53Bound()) << "the relay still listens";
  EXPECT_FALSE(std::filesystem::exists(lockFile));
  EXPECT_EQ(inNamespace(one->netns, [] { return Netlink().linkIndex("eth0"); }), std::nullopt);
  // The machine's link outlived the network: giving it back now is harmless, attaching again
  // says the network is gone.
  one->link.reset();
  try {
    dynamic_cast<AttachableInterface&>(*one->interface).attach(one->netns, "eth0");
    ADD_FAILURE() << "attached to a destroyed network";
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "invalidState: \"network of interface 192.168.64.2/24 is gone\"");
  }
}

TEST_F(NATNetworkTest, StaleNetworkOfAKilledHelperIsReclaimed) {
  int machine = test::newNamespace();
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // The "helper": builds its network, attaches a machine, says so and waits to be killed.
    std::string message;
    try {
      VmnetNetwork net(VmnetNetwork::Mode::shared, std::nullopt, std::nullopt, settings_);
      auto interface = net.createInterface("stale");
      auto link = dynamic_cast<AttachableInterface&>(*interface).attach(machine, "eth0");
      message = net.reference()->bridgeName() + " " + net.reference()->tableName() + "\n";
      [[maybe_unused]] auto n = write(report[1], message.data(), message.size());
      for (;;) pause();
    } catch (...) {
      message = "error " + describeCurrentError() + "\n";
      [[maybe_unused]] auto n = write(report[1], message.data(), message.size());
    }
    _exit(1);
  }
  close(report[1]);
  char buffer[256] = {};
  pollfd fd{report[0], POLLIN, 0};
  ASSERT_EQ(poll(&fd, 1, 20000), 1);
  ASSERT_GT(read(report[0], buffer, sizeof(buffer) - 1), 0);
  close(report[0]);
  kill(helper, SIGKILL);
  waitpid(helper, nullptr, 0);
  std::string bridge, table;
  std::istringstream(buffer) >> bridge >> table;
  ASSERT_TRUE(bridge.starts_with("cvx")) << buffer;

  // What the dead helper left: its bridge, its machine's link, its table and its lock file.
  EXPECT_EQ(linksStartingWith(bridge).size(), 2u);
  EXPECT_TRUE(NFTables::hasTable("inet", table));
  EXPECT_TRUE(inNamespace(machine, [] { return Netlink().linkIndex("eth0"); }).has_value());

  // The next helper reclaims it and, as its subnet is free again, takes the same one.
  auto& next = network();
  EXPECT_EQ(linksStartingWith(bridge), std::vector<std::string>{});
  EXPECT_FALSE(NFTables::hasTable("inet", table));
  EXPECT_EQ(inNamespace(machine, [] { return Netlink().linkIndex("eth0"); }), std::nullopt);
  EXPECT_EQ(next.subnet().description(), "192.168.64.0/24");
  std::vector<std::string> lockFiles;
  for (const auto& entry : std::filesystem::directory_iterator(settings_.runDirectory)) {
    if (entry.path().extension() == ".lock" && entry.path().filename().string()[0] != '.') {
      lockFiles.push_back(entry.path().filename().string());
    }
  }
  EXPECT_EQ(lockFiles, std::vector<std::string>{next.reference()->lockFile().filename().string()});
  close(machine);
}

TEST_F(NATNetworkTest, SubnetChoiceAvoidsUsedBlocksAndRefusesOverlaps) {
  // An address of the host in 192.168.64.0/24 and a route over 192.168.65.0/24 push the choice on.
  Netlink host;
  int wan = *host.linkIndex("wan0");
  host.addAddress(wan, CIDRv4("192.168.64.77/24"));
  host.addRoute(CIDRv4("192.168.65.0/24"), kOutside, wan);
  EXPECT_EQ(network().subnet().description(), "192.168.66.0/24");
  // A second network beside it takes the next block.
  VmnetNetwork second(VmnetNetwork::Mode::shared, std::nullopt, std::nullopt, settings_);
  EXPECT_EQ(second.subnet().description(), "192.168.67.0/24");
  EXPECT_NE(second.reference()->bridgeName(), network().reference()->bridgeName());

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"192.168.64.0/24",
       "internalError: \"failed to set IPv4 subnet 192.168.64.0/24 for network\""},
      {"192.168.66.128/25",
       "internalError: \"failed to set IPv4 subnet 192.168.66.128/25 for network\""},
      {"10.1.0.0/31", "invalidArgument: \"subnet 10.1.0.0/31 has fewer than four addresses\""},
  };
  for (const auto& [subnet, text] : refused) {
    try {
      VmnetNetwork refusedNetwork(VmnetNetwork::Mode::shared, CIDRv4(subnet), std::nullopt,
                                  settings_);
      ADD_FAILURE() << "created on " << subnet;
    } catch (const BoxhavenError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, text.size()), text) << subnet;
    }
  }
  // A given free subnet is taken as given, gateway and pool included.
  VmnetNetwork given(VmnetNetwork::Mode::shared, CIDRv4("10.77.0.9/16"), std::nullopt, settings_);
  EXPECT_EQ(given.subnet().description(), "10.77.0.0/16");
  EXPECT_EQ(given.ipv4Gateway(), IPv4Address("10.77.0.1"));
  auto withoutGateway = given.createInterfaceWithoutGateway("a");
  auto withMTU = given.createInterface("b", 9000);
  EXPECT_EQ(withoutGateway->ipv4Address().description(), "10.77.0.2/16");
  EXPECT_EQ(withoutGateway->ipv4Gateway(), std::nullopt);
  EXPECT_EQ(withoutGateway->ipv6Gateway(), std::nullopt);
  EXPECT_EQ(withMTU->ipv4Address().description(), "10.77.0.3/16");
  EXPECT_EQ(withMTU->mtu(), 9000u);
  EXPECT_EQ(withMTU->ipv4Gateway(), IPv4Address("10.77.0.1"));
  EXPECT_EQ(withMTU->ipv6Address(), std::nullopt);

  // With an IPv6 prefix the bridge carries its gateway too, and interfaces get addresses in it.
  VmnetNetwork dual(VmnetNetwork::Mode::shared, CIDRv4("10.78.0.0/24"), CIDRv6("fd00:78::5/64"),
                    settings_);
  EXPECT_EQ(dual.prefixV6()->description(), "fd00:78::/64");
  EXPECT_EQ(dual.ipv6Gateway(), IPv6Address("fd00:78::1"));
  auto interface = dual.createInterface("v6");
  EXPECT_EQ(interface->ipv6Address()->description(), "fd00:78::2/64");
  EXPECT_EQ(interface->ipv6Gateway(), IPv6Address("fd00:78::1"));
  int netns = test::newNamespace();
  auto link = dynamic_cast<AttachableInterface&>(*interface).attach(netns, "eth0");
  configureGuest(netns, *interface, "eth0");
  test::Server hostServer(test::listenTCP(IPv4Address(0u), 9004), "host");
  EXPECT_EQ(inNamespace(netns, [] { return test::tcpRead(kOutside, kWhoamiPort, 5s); }),
            kHostOutside.description());
  EXPECT_EQ(
      inNamespace(netns, [] { return test::tcpRead(IPv4Address("10.78.0.1"), 9004, 1500ms); }),
      std::nullopt);
  link.reset();
  close(netns);

  // With every candidate block taken there is nothing to choose.
  host.addRoute(CIDRv4("192.168.0.0/16"), kOutside, wan);
  try {
    VmnetNetwork none(VmnetNetwork::Mode::shared, std::nullopt, std::nullopt, settings_);
    ADD_FAILURE() << "created on " << none.subnet().description();
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(e.code(), BoxhavenError::Code::unsupported);
    EXPECT_EQ(e.message(), "failed to create vmnet network with status 1001");
    EXPECT_NE(std::string(e.what()).find("no free subnet"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace boxhaven
