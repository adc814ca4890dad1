// Resolver and hosts records: their text forms and name-server validation.
#include <gtest/gtest.h>

#include "Boxhaven/Network/DNS.h"
#include "Boxhaven/Network/Hosts.h"
#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {
namespace {

TEST(DNSRecord, ResolvConfText) {
  struct Case {
    const char* name;
    DNS dns;
    const char* text;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"one server", {{"192.168.64.1"}, {}, {}, {}}, "nameserver 192.168.64.1\n"},
      {"everything",
       {{"1.1.1.1", "::1"}, "example.org", {"a", "b"}, {"ndots:2", "rotate"}},
       "nameserver 1.1.1.1\nnameserver ::1\ndomain example.org\nsearch a b\n"
       "options ndots:2 rotate\n"},
      {"search only", {{}, {}, {"a", "b"}, {}}, "search a b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dns.resolvConf(), c.text);
  }
}

TEST(DNSRecord, ValidateAcceptsAddressesOnly) {
  EXPECT_NO_THROW((DNS{{"192.168.64.1", "::1", "fd00::1"}, {}, {}, {}}.validate()));
  for (const char* bad : {"localhost", "192.168.1", "", "1.1.1.1 "}) {
    SCOPED_TRACE(bad);
    try {
      DNS{{"8.8.8.8", bad}, {}, {}, {}}.validate();
      ADD_FAILURE() << "accepted";
    } catch (const BoxhavenError& e) {
      EXPECT_TRUE(e.isCode(BoxhavenError::Code::invalidArgument));
      EXPECT_EQ(e.message(),
                std::string("nameserver '") + bad + "' is not a valid IPv4 or IPv6 address");
    }
  }
}

TEST(HostsRecord, HostsFileText) {
  EXPECT_EQ(Hosts::defaultHosts().hostsFile(),
            "127.0.0.1 localhost\n"
            "::1 localhost ip6-localhost ip6-loopback\n"
            "fe00:: ip6-localnet\n"
            "ff00:: ip6-mcastprefix\n"
            "ff02::1 ip6-allnodes\n"
            "ff02::2 ip6-allrouters\n");
  Hosts hosts{{{"10.0.0.2", {}, std::nullopt}, {"10.0.0.3", {"db", "db.local"}, "primary"}},
              "managed"};
  EXPECT_EQ(hosts.hostsFile(), "# managed\n10.0.0.2\n10.0.0.3 db db.local # primary \n");
  EXPECT_EQ(Hosts::Entry::localHostIPV4("x").rendered(), "127.0.0.1 localhost # x ");
}

}  // namespace
}  // namespace boxhaven
