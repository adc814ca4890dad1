// Interface set-up: which calls it makes, with which fields, and what it logs.
#include <gtest/gtest.h>

#include <mutex>

#include "Boxhaven/Agent/RPCError.h"
#include "Boxhaven/Agent/Vevader.h"
#include "tests/Agent/RecordingAgent.h"
#include "tests/Agent/WireReader.h"

namespace boxhaven {
namespace {

using testing::RecordingAgent;
using testing::WireMessage;

class RecordingLogger : public Logger {
 public:
  Level logLevel() const noexcept override { return Level::trace; }
  void log(Level level, std::string_view message, const Metadata&) noexcept override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(levelName(level)) + " " + std::string(message));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct TestInterface : Interface {
  CIDRv4 v4{"192.168.64.5/24"};
  std::optional<IPv4Address> gateway4;
  std::optional<CIDRv6> v6;
  std::optional<IPv6Address> gateway6;
  std::uint32_t linkMTU = 1500;

  CIDRv4 ipv4Address() const override { return v4; }
  std::optional<IPv4Address> ipv4Gateway() const override { return gateway4; }
  std::optional<CIDRv6> ipv6Address() const override { return v6; }
  std::optional<IPv6Address> ipv6Gateway() const override { return gateway6; }
  std::optional<MACAddress> macAddress() const override { return std::nullopt; }
  std::uint32_t mtu() const override { return linkMTU; }
};

// An interface kind that keeps the defaults for IPv6 and MTU.
struct PlainInterface : Interface {
  CIDRv4 ipv4Address() const override { return CIDRv4("10.0.0.2/24"); }
  std::optional<IPv4Address> ipv4Gateway() const override { return IPv4Address("10.0.0.1"); }
  std::optional<MACAddress> macAddress() const override { return std::nullopt; }
};

struct Case {
  const char* name;
  TestInterface interface;
  bool setDefaultRoute;
  std::vector<std::string> methods;
  std::vector<std::string> logs;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  {
    Case c{"gateway inside the subnet", {}, true, {}, {}};
    c.interface.gateway4 = IPv4Address("192.168.64.1");
    c.methods = {"IpAddrAdd", "IpLinkSet", "IpRouteAddDefault"};
    c.logs = {"debug setting up interface eth0 with v4 192.168.64.5/24 v6 <none>"};
    all.push_back(c);
  }
  {
    Case c{"no default route wanted", {}, false, {}, {}};
    c.interface.gateway4 = IPv4Address("10.9.9.9");
    c.methods = {"IpAddrAdd", "IpLinkSet"};
    c.logs = {"debug setting up interface eth0 with v4 192.168.64.5/24 v6 <none>"};
    all.push_back(c);
  }
  {
    Case c{"v4 gateway outside", {}, true, {}, {}};
    c.interface.gateway4 = IPv4Address("10.9.9.9");
    c.interface.linkMTU = 9000;
    c.methods = {"IpAddrAdd", "IpLinkSet", "IpRouteAddLink", "IpRouteAddDefault"};
    c.logs = {"debug setting up interface eth0 with v4 192.168.64.5/24 v6 <none>",
              "debug v4 gateway 10.9.9.9 is outside subnet 192.168.64.5/24, adding a route first"};
    all.push_back(c);
  }
  {
    Case c{"no gateway at all", {}, true, {}, {}};
    c.methods = {"IpAddrAdd", "IpLinkSet", "IpRouteAddDefault"};
    c.logs = {"debug setting up interface eth0 with v4 192.168.64.5/24 v6 <none>",
              "debug no gateway for eth0"};
    all.push_back(c);
  }
  {
    Case c{"v6 gateway outside, v4 inside", {}, true, {}, {}};
    c.interface.gateway4 = IPv4Address("192.168.64.1");
    c.interface.v6 = CIDRv6("fd00::5/64");
    c.interface.gateway6 = IPv6Address("fd01::1");
    c.methods = {"IpAddrAdd", "IpLinkSet", "IpRouteAddLink", "IpRouteAddDefault"};
    c.logs = {"debug setting up interface eth0 with v4 192.168.64.5/24 v6 fd00::5/64",
              "debug v6 gateway fd01::1 is outside subnet fd00::5/64, adding a route first"};
    all.push_back(c);
  }
  {
    Case c{"v6 gateway without a v6 address is never outside", {}, true, {}, {}};
    c.interface.gateway6 = IPv6Address("fd01::1");
    c.methods = {"IpAddrAdd", "IpLinkSet", "IpRouteAddDefault"};
    c.logs = {"debug setting up interface eth0 with v4 192.168.64.5/24 v6 <none>"};
    all.push_back(c);
  }
  return all;
}

TEST(SetupInterface, CallsAndLogsPerCase) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    RecordingAgent agent;
    Vevader client(agent.takeClientFd());
    RecordingLogger logger;
    client.setupInterface(c.interface, "eth0", c.setDefaultRoute, &logger);
    EXPECT_EQ(agent.methods(), c.methods);
    EXPECT_EQ(logger.lines(), c.logs);

    const auto calls = agent.calls();
    const WireMessage address(calls.at(0).request);
    EXPECT_EQ(address.string(1), "eth0");
    EXPECT_EQ(address.string(2), "192.168.64.5/24");
    EXPECT_EQ(address.has(3), c.interface.v6.has_value());
    const WireMessage link(calls.at(1).request);
    ASSERT_TRUE(link.has(3)) << "the MTU is always sent";
    EXPECT_EQ(link.varint(3), c.interface.linkMTU);
    EXPECT_EQ(link.varint(2), 1u);
    if (c.setDefaultRoute) {
      const WireMessage route(calls.back().request);
      EXPECT_EQ(route.has(2), c.interface.gateway4.has_value());
      if (c.interface.gateway4) {
        EXPECT_EQ(route.string(2), c.interface.gateway4->description());
      }
      EXPECT_EQ(route.has(3), c.interface.gateway6.has_value());
    }
    client.close();
  }
}

TEST(SetupInterface, LinkRouteCarriesOnlyTheOutsideFamily) {
  RecordingAgent agent;
  Vevader client(agent.takeClientFd());
  TestInterface v4;
  v4.gateway4 = IPv4Address("10.9.9.9");
  v4.v6 = CIDRv6("fd00::5/64");
  v4.gateway6 = IPv6Address("fd00::1");  // inside
  client.setupInterface(v4, "eth0", true);
  const WireMessage link4(agent.calls().at(2).request);
  EXPECT_EQ(link4.numbers(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(link4.string(2), "10.9.9.9/32");
  EXPECT_EQ(link4.string(3), "192.168.64.5") << "source is the interface's own address";

  TestInterface v6;
  v6.gateway4 = IPv4Address("192.168.64.1");
  v6.v6 = CIDRv6("fd00::5/64");
  v6.gateway6 = IPv6Address("fd01::1");
  client.setupInterface(v6, "eth1", true);
  const WireMessage link6(agent.calls().at(6).request);
  EXPECT_EQ(link6.numbers(), (std::vector<std::uint32_t>{1, 4, 5}));
  EXPECT_EQ(link6.string(4), "fd01::1/128");
  EXPECT_EQ(link6.string(5), "fd00::5");
  client.close();
}

TEST(SetupInterface, DefaultsAndNoLogger) {
  RecordingAgent agent;
  Vevader client(agent.takeClientFd());
  client.setupInterface(PlainInterface{}, "eth0", true, nullptr);
  const auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(WireMessage(calls[1].request).varint(3), 1500u);
  EXPECT_FALSE(WireMessage(calls[0].request).has(3));
  client.close();
}

TEST(SetupInterface, StopsAtTheFirstFailure) {
  RecordingAgent agent;
  Vevader client(agent.takeClientFd());
  agent.fail("IpLinkSet", grpc::Status(grpc::StatusCode::NOT_FOUND, "no such device"));
  TestInterface interface;
  interface.gateway4 = IPv4Address("10.9.9.9");
  try {
    client.setupInterface(interface, "eth0", true);
    ADD_FAILURE() << "no error";
  } catch (const RPCError& e) {
    EXPECT_EQ(e.code(), RPCError::Code::notFound);
    EXPECT_EQ(e.message(), "no such device");
  }
  EXPECT_EQ(agent.methods(), (std::vector<std::string>{"IpAddrAdd", "IpLinkSet"}));
  client.close();
}

TEST(SetupInterface, LoggerBelowDebugIsNotCalled) {
  struct InfoLogger : Logger {
    int calls = 0;
    void log(Level, std::string_view, const Metadata&) noexcept override { ++calls; }
  } logger;
  RecordingAgent agent;
  Vevader client(agent.takeClientFd());
  client.setupInterface(TestInterface{}, "eth0", true, &logger);
  EXPECT_EQ(logger.calls, 0);
  client.close();
}

}  // namespace
}  // namespace boxhaven
