// Address allocation by container ID, the subnet choice, the relay's reading of resolv.conf and
// the checks made before any system call; none of it needs privilege.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Boxhaven/Network/DNSRelay.h"
#include "Boxhaven/Network/HostNATNetwork.h"
#include "Boxhaven/Network/NATInterface.h"
#include "Boxhaven/Network/NATNetworkInterface.h"
#include "Boxhaven/Network/VmnetNetwork.h"
#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenExtras/AllocatorError.h"

namespace boxhaven {
namespace {

using Allocator = VmnetNetwork::Allocator;

std::string v4(Allocator& allocator, const std::string& id) {
  return allocator.allocate(id).ipv4Address.description();
}

template <typename F>
std::string failure(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(VmnetAllocator, HandsOutFromTwoAndReusesReleasedAddressesLast) {
  Allocator allocator(CIDRv4("192.168.64.0/24"), std::nullopt);
  EXPECT_EQ(v4(allocator, "a"), "192.168.64.2/24");
  EXPECT_EQ(v4(allocator, "b"), "192.168.64.3/24");
  EXPECT_EQ(v4(allocator, "c"), "192.168.64.4/24");
  EXPECT_EQ(v4(allocator, "d"), "192.168.64.5/24");
  allocator.release("b");
  EXPECT_EQ(v4(allocator, "e"), "192.168.64.6/24");
  EXPECT_EQ(allocator.allocation("b"), std::nullopt);
  EXPECT_EQ(allocator.allocation("e")->ipv4Address.description(), "192.168.64.6/24");
  EXPECT_EQ(allocator.allocation("e")->ipv6Address, std::nullopt);
}

TEST(VmnetAllocator, PoolOfASlash24HoldsTwoToTwoHundredFiftyThree) {
  Allocator allocator(CIDRv4("10.0.5.0/24"), std::nullopt);
  std::vector<std::string> handed;
  for (int i = 0; i < 252; ++i) handed.push_back(v4(allocator, "c" + std::to_string(i)));
  EXPECT_EQ(handed.front(), "10.0.5.2/24");
  EXPECT_EQ(handed.back(), "10.0.5.253/24");
  EXPECT_EQ(failure([&] { allocator.allocate("full"); }),
            "no free indices are available for allocation");
  EXPECT_EQ(allocator.allocation("full"), std::nullopt);
  EXPECT_EQ(allocator.allocationCount(), 252u);
  // The released address is the only free one, so it comes straight back.
  allocator.release("c7");
  EXPECT_EQ(v4(allocator, "again"), "10.0.5.9/24");
}

TEST(VmnetAllocator, DuplicateIdFailsAndLeavesTheFirstAllocation) {
  Allocator allocator(CIDRv4("192.168.64.0/24"), CIDRv6("fd00:64::/64"));
  auto first = allocator.allocate("same");
  EXPECT_EQ(failure([&] { allocator.allocate("same"); }),
            "exists: \"allocation with id same already exists\"");
  EXPECT_EQ(allocator.allocation("same")->ipv4Address, first.ipv4Address);
  EXPECT_EQ(allocator.allocationCount(), 1u);
  // Nothing was taken from either pool by the refused call.
  auto next = allocator.allocate("other");
  EXPECT_EQ(next.ipv4Address.description(), "192.168.64.3/24");
  EXPECT_EQ(next.ipv6Address->description(), "fd00:64::3/64");
}

TEST(VmnetAllocator, ReleasingUnknownOrTwiceChangesNothing) {
  Allocator allocator(CIDRv4("192.168.64.0/24"), std::nullopt);
  allocator.allocate("a");
  EXPECT_NO_THROW(allocator.release("nobody"));
  EXPECT_EQ(allocator.allocationCount(), 1u);
  allocator.release("a");
  EXPECT_NO_THROW(allocator.release("a"));
  EXPECT_EQ(allocator.allocationCount(), 0u);
  EXPECT_EQ(v4(allocator, "b"), "192.168.64.3/24");
}

TEST(VmnetAllocator, IPv6IndicesFollowThePrefix) {
  Allocator allocator(CIDRv4("192.168.64.0/24"), CIDRv6("fd00:1:2:3:ffff::/64"));
  auto a = allocator.allocate("a");
  auto b = allocator.allocate("b");
  // Host bits of the prefix are cleared before the index goes in.
  EXPECT_EQ(a.ipv6Address->description(), "fd00:1:2:3::2/64");
  EXPECT_EQ(b.ipv6Address->description(), "fd00:1:2:3::3/64");
  allocator.release("a");
  EXPECT_EQ(allocator.allocate("c").ipv6Address->description(), "fd00:1:2:3::4/64");
}

TEST(VmnetAllocator, SubnetsAndPrefixesItCannotServe) {
  struct Case {
    std::string subnet;
    std::optional<std::string> prefix;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/30", std::nullopt, ""},
      {"10.0.0.0/31", std::nullopt,
       "invalidArgument: \"subnet 10.0.0.0/31 has fewer than four addresses\""},
      {"10.0.0.1/32", std::nullopt,
       "invalidArgument: \"subnet 10.0.0.1/32 has fewer than four addresses\""},
      {"10.0.0.0/24", "fd00::/120", ""},
      {"10.0.0.0/24", "fd00::/121",
       "invalidArgument: \"invalid IPv6 prefix fd00::/121 for network\""},
      {"10.0.0.0/16", "fd00::/113",
       "invalidArgument: \"invalid IPv6 prefix fd00::/113 for network\""},
  };
  for (const auto& c : cases) {
    std::optional<CIDRv6> prefix;
    if (c.prefix) prefix = CIDRv6(*c.prefix);
    std::string got = failure([&] { Allocator(CIDRv4(c.subnet), prefix); });
    EXPECT_EQ(got, c.error.empty() ? "no error" : c.error) << c.subnet;
  }
  // A /30 keeps nothing to hand out: its four addresses are network, gateway, spare, broadcast.
  Allocator tiny(CIDRv4("10.0.0.0/30"), std::nullopt);
  EXPECT_EQ(failure([&] { tiny.allocate("a"); }), "no free indices are available for allocation");
  // A subnet given with host bits is served from its block.
  Allocator hostBits(CIDRv4("10.0.0.77/24"), std::nullopt);
  EXPECT_EQ(v4(hostBits, "a"), "10.0.0.2/24");
}

TEST(VmnetNetworkCreation, RefusedBeforeAnySystemCall) {
  VmnetNetwork::Settings settings;
  settings.runDirectory = "/nonexistent/corvex-network-test";
  EXPECT_EQ(failure([&] {
              VmnetNetwork(VmnetNetwork::Mode::host, std::nullopt, std::nullopt, settings);
            }),
            "unsupported: \"failed to create vmnet config with status 1003\"");
  EXPECT_EQ(failure([&] {
              VmnetNetwork(VmnetNetwork::Mode::shared, CIDRv4("10.9.9.0/31"), std::nullopt,
                           settings);
            }),
            "invalidArgument: \"subnet 10.9.9.0/31 has fewer than four addresses\"");
  EXPECT_EQ(failure([&] {
              VmnetNetwork(VmnetNetwork::Mode::shared, std::nullopt, CIDRv6("fe80::%eth0/64"),
                           settings);
            }),
            "invalidArgument: \"invalid IPv6 prefix fe80::%eth0/64 for network\"");
}

TEST(HostNATNetworkSubnet, FirstFreeSlash24FromSixtyFour) {
  struct Case {
    std::vector<std::string> used;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {{}, "192.168.64.0/24"},
      {{"10.0.0.0/8", "127.0.0.1/8", "172.17.0.1/16"}, "192.168.64.0/24"},
      {{"192.168.64.1/24"}, "192.168.65.0/24"},
      {{"192.168.64.77/32"}, "192.168.65.0/24"},
      {{"192.168.64.0/23"}, "192.168.66.0/24"},
      {{"192.168.64.0/24", "192.168.66.0/24"}, "192.168.65.0/24"},
      {{"192.168.0.0/16"}, std::nullopt},
      {{"192.168.64.0/18", "192.168.128.0/17"}, std::nullopt},
      {{"192.168.0.0/18"}, "192.168.64.0/24"},
  };
  for (const auto& c : cases) {
    std::vector<CIDRv4> used;
    for (const auto& text : c.used) used.emplace_back(text);
    auto chosen = HostNATNetwork::firstFreeSubnet(used);
    std::optional<std::string> text;
    if (chosen) text = chosen->description();
    EXPECT_EQ(text, c.chosen) << ::testing::PrintToString(c.used);
  }
}

TEST(DNSRelayResolvConf, NameserversInOrderAtMostThree) {
  struct Case {
    std::string text;
    std::vector<std::string> servers;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"nameserver 10.0.0.2\n", {"10.0.0.2"}},
      {"# comment\nsearch example.org\n  nameserver\t10.0.0.2  \noptions ndots:2\nnameserver ::1\n",
       {"10.0.0.2", "::1"}},
      {"nameserver 1.1.1.1\nnameserver 2.2.2.2\nnameserver 3.3.3.3\nnameserver 4.4.4.4\n",
       {"1.1.1.1", "2.2.2.2", "3.3.3.3"}},
      {"nameserver localhost\nnameserver 300.1.1.1\nnameserver 10.0.0.3 # home\n", {"10.0.0.3"}},
      {"nameserver 10.0.0.4 extra\n#nameserver 10.0.0.5\nnameserverx 10.0.0.6\n", {"10.0.0.4"}},
      {"nameserver fe80::1%eth0\n", {"fe80::1%eth0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DNSRelay::nameservers(c.text), c.servers) << c.text;
  }
}

TEST(CallerAddressedInterfaces, ValuesAndAttachWithoutNetwork) {
  NATInterface plain(CIDRv4("10.0.0.5/24"), IPv4Address("10.0.0.1"));
  EXPECT_EQ(plain.mtu(), 1500u);
  EXPECT_EQ(plain.ipv6Address(), std::nullopt);
  EXPECT_EQ(dynamic_cast<const AttachableInterface*>(static_cast<const Interface*>(&plain)),
            nullptr);
  plain.setMTU(9000);
  plain.setMACAddress(MACAddress("02:00:00:00:00:01"));
  EXPECT_EQ(plain.mtu(), 9000u);
  EXPECT_EQ(plain.macAddress()->description(), "02:00:00:00:00:01");

  NATNetworkInterface detached(CIDRv4("10.0.0.6/24"), IPv4Address("10.0.0.1"));
  EXPECT_EQ(detached.reference(), nullptr);
  EXPECT_EQ(detached.ipv6Gateway(), std::nullopt);
  EXPECT_EQ(failure([&] { detached.attach(-1, "eth0"); }),
            "invalidState: \"interface 10.0.0.6/24 has no network\"");
}

}  // namespace
}  // namespace boxhaven
