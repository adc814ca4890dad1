#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "BoxhavenExtras/AddressError.h"
#include "BoxhavenExtras/CIDR.h"
#include "BoxhavenExtras/CIDRError.h"
#include "BoxhavenExtras/CIDRv4.h"
#include "BoxhavenExtras/CIDRv6.h"
#include "BoxhavenExtras/IPv4Address.h"
#include "BoxhavenExtras/IPv6Address.h"
#include "BoxhavenExtras/MACAddress.h"
#include "BoxhavenExtras/Prefix.h"

namespace boxhaven {
namespace {

using Base = AddressError::Base;

// Runs `parse` and returns the AddressError case it threw, or none when it succeeded.
template <typename F>
std::optional<Base> addressFailure(F&& parse) {
  try {
    parse();
  } catch (const AddressError& e) {
    return e.base();
  }
  return std::nullopt;
}

TEST(IPv4AddressTest, ParsesStrictDottedQuads) {
  struct Case {
    std::string text;
    std::uint32_t value;
  };
  const std::vector<Case> valid = {
      {"192.168.1.1", 0xC0A80101}, {"0.0.0.0", 0},          {"255.255.255.255", 0xFFFFFFFF},
      {"10.0.0.7", 0x0A000007},    {"1.2.3.4", 0x01020304}, {"100.200.10.0", 0x64C80A00},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IPv4Address::parse(c.text), c.value);
    IPv4Address address(c.text);
    EXPECT_EQ(address.value(), c.value);
    EXPECT_EQ(address.description(), c.text);
  }
  const std::vector<std::string> invalid = {
      "192.168.01.1", "1.2.3",     "256.1.1.1", "1.2.3.4.5",        " 1.2.3.4",   "1.2.3.4 ",
      "1.2.3.4\n",    "1.2.3.\t4", "",          "1.2.3.",           ".1.2.3.4",   "1..2.3",
      "1.2.3.-4",     "1.2.3.+4",  "a.b.c.d",   "1.2.3.1000",       "0001.2.3.4", "00.0.0.0",
      "1.2.3.4/24",   "1,2,3,4",   "1.2.3.4.",  "123.123.123.1234", "999.1.1.1",  "0x1.2.3.4",
  };
  for (const auto& text : invalid) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_EQ(addressFailure([&] { IPv4Address::parse(text); }), Base::unableToParse);
    EXPECT_EQ(addressFailure([&] { IPv4Address a(text); }), Base::unableToParse);
  }
}

TEST(IPv4AddressTest, BytesAndClassification) {
  const std::vector<std::uint8_t> four = {10, 1, 2, 3};
  EXPECT_EQ(IPv4Address(four).description(), "10.1.2.3");
  EXPECT_EQ(IPv4Address("172.16.0.9").bytes(), (std::array<std::uint8_t, 4>{172, 16, 0, 9}));
  for (std::size_t n : {0u, 3u, 5u, 16u}) {
    std::vector<std::uint8_t> bytes(n, 1);
    EXPECT_EQ(addressFailure([&] { IPv4Address a{bytes}; }), Base::unableToParse) << n;
  }

  struct Case {
    std::string text;
    bool loopback, multicast, unspecified, linkLocal, broadcast;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false, false, false, false},
      {"127.255.3.4", true, false, false, false, false},
      {"224.0.0.1", false, true, false, false, false},
      {"239.255.255.255", false, true, false, false, false},
      {"240.0.0.1", false, false, false, false, false},
      {"0.0.0.0", false, false, true, false, false},
      {"169.254.10.20", false, false, false, true, false},
      {"169.255.0.1", false, false, false, false, false},
      {"255.255.255.255", false, false, false, false, true},
      {"192.168.64.2", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IPv4Address a(c.text);
    EXPECT_EQ(a.isLoopback(), c.loopback);
    EXPECT_EQ(a.isMulticast(), c.multicast);
    EXPECT_EQ(a.isUnspecified(), c.unspecified);
    EXPECT_EQ(a.isLinkLocal(), c.linkLocal);
    EXPECT_EQ(a.isBroadcast(), c.broadcast);
  }

  EXPECT_LT(IPv4Address("9.255.255.255"), IPv4Address("10.0.0.0"));
  std::unordered_set<IPv4Address> set = {IPv4Address("1.2.3.4"), IPv4Address(0x01020304)};
  EXPECT_EQ(set.size(), 1u);
}

TEST(PrefixTest, MasksAndLimits) {
  EXPECT_FALSE(Prefix::make(129));
  EXPECT_TRUE(Prefix::make(128));
  EXPECT_FALSE(Prefix::ipv4(33));
  EXPECT_FALSE(Prefix::ipv6(129));
  EXPECT_EQ(Prefix::ipv4(0)->prefixMask32(), 0u);
  EXPECT_EQ(Prefix::ipv4(0)->suffixMask32(), 0xFFFFFFFFu);
  EXPECT_EQ(Prefix::ipv4(24)->prefixMask32(), 0xFFFFFF00u);
  EXPECT_EQ(Prefix::ipv4(32)->prefixMask32(), 0xFFFFFFFFu);
  EXPECT_EQ(Prefix::make(64)->prefixMask32(), 0xFFFFFFFFu);
  EXPECT_EQ(Prefix::make(0)->prefixMask128(), UInt128{0});
  EXPECT_EQ(Prefix::make(128)->prefixMask128(), ~UInt128{0});
  EXPECT_EQ(Prefix::make(64)->prefixMask128(), ~UInt128{0} << 64);
  EXPECT_EQ(Prefix::make(1)->suffixMask128(), ~UInt128{0} >> 1);
  EXPECT_EQ(Prefix::make(17)->description(), "17");
}

TEST(CIDRv4Test, KeepsHostBitsAndDerivesBounds) {
  struct Case {
    std::string text, lower, upper, gateway;
  };
  const std::vector<Case> cases = {
      {"10.0.0.7/24", "10.0.0.0", "10.0.0.255", "10.0.0.1"},
      {"192.168.64.0/24", "192.168.64.0", "192.168.64.255", "192.168.64.1"},
      {"172.16.5.4/12", "172.16.0.0", "172.31.255.255", "172.16.0.1"},
      {"1.2.3.4/32", "1.2.3.4", "1.2.3.4", "1.2.3.5"},
      {"1.2.3.4/0", "0.0.0.0", "255.255.255.255", "0.0.0.1"},
      {"10.1.2.3/031", "10.1.2.2", "10.1.2.3", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CIDRv4 cidr(c.text);
    EXPECT_EQ(cidr.lower().description(), c.lower);
    EXPECT_EQ(cidr.upper().description(), c.upper);
    EXPECT_EQ(cidr.gateway().description(), c.gateway);
    EXPECT_TRUE(cidr.contains(cidr.lower()));
    EXPECT_TRUE(cidr.contains(cidr.upper()));
  }
  CIDRv4 kept("10.0.0.7/24");
  EXPECT_EQ(kept.address().description(), "10.0.0.7");
  EXPECT_EQ(kept.description(), "10.0.0.7/24");
  EXPECT_NE(kept, CIDRv4("10.0.0.0/24"));
  EXPECT_EQ(kept, CIDRv4(IPv4Address("10.0.0.7"), 24));
  EXPECT_EQ(CIDRv4("10.1.2.3/031").description(), "10.1.2.3/31");
}

TEST(CIDRv4Test, RefusesMalformedTexts) {
  struct Case {
    std::string text;
    std::string reported;  // the text carried by the error
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/33", "10.0.0.0/33"},
      {"10.0.0.0/128", "10.0.0.0/128"},
      {"10.0.0.0/0033", "10.0.0.0/33"},
      {"10.0.0.0/200", "10.0.0.0/200"},
      {"10.0.0.0/129", "10.0.0.0/129"},
      {"10.0.0.0", "10.0.0.0"},
      {"10.0.0.0/", "10.0.0.0/"},
      {"/24", "/24"},
      {"10.0.0.0/24/1", "10.0.0.0/24/1"},
      {"10.0.0/24", "10.0.0/24"},
      {"10.0.0.0/-1", "10.0.0.0/-1"},
      {"10.0.0.0/+8", "10.0.0.0/+8"},
      {"10.0.0.0/ 8", "10.0.0.0/ 8"},
      {"10.0.0.0/99999999999999999999", "10.0.0.0/99999999999999999999"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      CIDRv4 cidr(c.text);
      ADD_FAILURE() << "parsed as " << cidr;
    } catch (const CIDRError& e) {
      EXPECT_EQ(e.kind(), CIDRError::Case::invalidCIDR);
      EXPECT_EQ(e.cidr(), c.reported);
      EXPECT_EQ(std::string(e.what()), "invalid CIDR block: " + c.reported);
    }
  }
  EXPECT_THROW(CIDRv4(IPv4Address("1.2.3.4"), 33u), CIDRError);
  EXPECT_THROW(CIDRv4(IPv4Address("1.2.3.4"), *Prefix::make(64)), CIDRError);
}

TEST(CIDRv4Test, FromBounds) {
  struct Case {
    std::string lower, upper, expected;
  };
  const std::vector<Case> cases = {
      {"192.168.64.0", "192.168.64.255", "192.168.64.0/24"},
      {"10.0.0.9", "10.0.0.9", "10.0.0.9/32"},
      {"10.0.0.0", "10.0.0.1", "10.0.0.0/31"},
      {"10.0.0.1", "10.0.0.2", "10.0.0.0/30"},
      {"10.0.0.200", "10.0.1.3", "10.0.0.0/23"},
      {"0.0.0.0", "255.255.255.255", "0.0.0.0/0"},
      {"127.0.0.1", "128.0.0.0", "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lower + " " + c.upper);
    CIDRv4 cidr{IPv4Address(c.lower), IPv4Address(c.upper)};
    EXPECT_EQ(cidr.description(), c.expected);
    EXPECT_TRUE(cidr.contains(IPv4Address(c.lower)));
    EXPECT_TRUE(cidr.contains(IPv4Address(c.upper)));
  }
  try {
    CIDRv4 cidr{IPv4Address("10.0.0.5"), IPv4Address("10.0.0.4")};
    ADD_FAILURE() << cidr;
  } catch (const CIDRError& e) {
    EXPECT_EQ(e.kind(), CIDRError::Case::invalidAddressRange);
    EXPECT_EQ(e.lower(), "10.0.0.5");
    EXPECT_EQ(e.upper(), "10.0.0.4");
  }
}

TEST(CIDRv4Test, Containment) {
  struct Case {
    std::string cidr, address;
    bool contained;
  };
  const std::vector<Case> cases = {
      {"10.0.0.7/24", "10.0.0.0", true},         {"10.0.0.7/24", "10.0.0.255", true},
      {"10.0.0.7/24", "10.0.1.0", false},        {"10.0.0.7/24", "9.255.255.255", false},
      {"0.0.0.0/0", "255.255.255.255", true},    {"1.2.3.4/0", "200.1.1.1", true},
      {"1.2.3.4/32", "1.2.3.4", true},           {"1.2.3.4/32", "1.2.3.5", false},
      {"128.0.0.0/1", "127.255.255.255", false}, {"128.0.0.0/1", "128.0.0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr + " " + c.address);
    EXPECT_EQ(CIDRv4(c.cidr).contains(IPv4Address(c.address)), c.contained);
  }
}

TEST(IPv6AddressTest, ParsesAndPrintsCanonically) {
  struct Case {
    std::string text, printed;
  };
  const std::vector<Case> cases = {
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8::", "2001:db8::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"FE80::A:b:C%en1", "fe80::a:b:c%en1"},
      {"::ffff:192.168.1.1", "::ffff:c0a8:101"},
      {"::192.168.1.1", "::c0a8:101"},
      {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"0:0:1::", "0:0:1::"},
      {"1:0:0:0:1:0:0:0", "1::1:0:0:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IPv6Address address(c.text);
    EXPECT_EQ(address.description(), c.printed);
    EXPECT_EQ(IPv6Address(c.printed), address);
  }
  EXPECT_EQ(IPv6Address::loopback().description(), "::1");
  EXPECT_EQ(IPv6Address::unspecified().description(), "::");
  EXPECT_EQ(*IPv6Address("fe80::1%eth0").zone(), "eth0");
  EXPECT_NE(IPv6Address("fe80::1%eth0"), IPv6Address("fe80::1"));
}

TEST(IPv6AddressTest, ReportsEachKindOfMalformedText) {
  struct Case {
    std::string text;
    Base error;
  };
  const std::vector<Case> cases = {
      {"", Base::unableToParse},
      {"%eth0", Base::unableToParse},
      {" ::1", Base::unableToParse},
      {"::1 ", Base::unableToParse},
      {"fe80::1%", Base::invalidZoneIdentifier},
      {"fe80::1%a%b", Base::invalidZoneIdentifier},
      {"fe80::1%a b", Base::invalidZoneIdentifier},
      {"1::2::3", Base::multipleEllipsis},
      {"::1::", Base::multipleEllipsis},
      {"12345::", Base::invalidHexGroup},
      {"g::1", Base::invalidHexGroup},
      {"1:2:3:4:5:6:7:-8", Base::invalidHexGroup},
      {"::1.2.3", Base::invalidIPv4SuffixInIPv6Address},
      {"::256.1.1.1", Base::invalidIPv4SuffixInIPv6Address},
      {"::1.2.3.4:5", Base::invalidIPv4SuffixInIPv6Address},
      {"1.2.3.4::", Base::invalidIPv4SuffixInIPv6Address},
      {"::01.2.3.4", Base::invalidIPv4SuffixInIPv6Address},
      {":1:2:3:4:5:6:7", Base::malformedAddress},
      {"1:2:3:4:5:6:7:", Base::malformedAddress},
      {"1::2:", Base::malformedAddress},
      {":::", Base::malformedAddress},
      {"1:2:3:4:5:6:7:8:9", Base::malformedAddress},
      {"1:2:3:4::5:6:7:8", Base::malformedAddress},
      {"1:2:3:4:5:6:7:1.2.3.4", Base::malformedAddress},
      {"1:2:3:4:5:6:7", Base::incompleteAddress},
      {"1:2:3:4:5:1.2.3.4", Base::incompleteAddress},
      {"1.2.3.4", Base::incompleteAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(addressFailure([&] { IPv6Address a(c.text); }), c.error);
  }
  EXPECT_STREQ(AddressError::invalidIPv4SuffixInIPv6Address.what(),
               "invalidIPv4SuffixInIPv6Address");
  EXPECT_STREQ(AddressError::unableToParse.what(), "unableToParse");
}

TEST(IPv6AddressTest, BytesAndClassification) {
  std::vector<std::uint8_t> bytes(16, 0);
  bytes[0] = 0xfe;
  bytes[1] = 0x80;
  bytes[15] = 0x01;
  IPv6Address fromBytes(bytes, std::string("eth0"));
  EXPECT_EQ(fromBytes.description(), "fe80::1%eth0");
  EXPECT_EQ(fromBytes.bytes()[1], 0x80);
  std::vector<std::uint8_t> fifteen(15, 0);
  EXPECT_EQ(addressFailure([&] { IPv6Address a(fifteen, std::nullopt); }), Base::unableToParse);
  EXPECT_EQ(addressFailure([&] { IPv6Address a(bytes, std::string()); }),
            Base::invalidZoneIdentifier);

  struct Case {
    std::string text;
    bool loopback, multicast, unspecified, linkLocal, uniqueLocal, documentation, global;
  };
  const std::vector<Case> cases = {
      {"::1", true, false, false, false, false, false, false},
      {"::", false, false, true, false, false, false, false},
      {"ff02::1", false, true, false, false, false, false, false},
      {"fe80::1", false, false, false, true, false, false, false},
      {"febf::1", false, false, false, true, false, false, false},
      {"fec0::1", false, false, false, false, false, false, true},
      {"fc00::1", false, false, false, false, true, false, false},
      {"fdff::1", false, false, false, false, true, false, false},
      {"2001:db8::1", false, false, false, false, false, true, true},
      {"2001:db9::1", false, false, false, false, false, false, true},
      {"2606:4700::1111", false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IPv6Address a(c.text);
    EXPECT_EQ(a.isLoopback(), c.loopback);
    EXPECT_EQ(a.isMulticast(), c.multicast);
    EXPECT_EQ(a.isUnspecified(), c.unspecified);
    EXPECT_EQ(a.isLinkLocal(), c.linkLocal);
    EXPECT_EQ(a.isUniqueLocal(), c.uniqueLocal);
    EXPECT_EQ(a.isDocumentation(), c.documentation);
    EXPECT_EQ(a.isGlobalUnicast(), c.global);
  }
}

TEST(CIDRv6Test, BoundsContainmentAndText) {
  CIDRv6 cidr("2001:db8:1:2::5/64");
  EXPECT_EQ(cidr.description(), "2001:db8:1:2::5/64");
  EXPECT_EQ(cidr.lower().description(), "2001:db8:1:2::");
  EXPECT_EQ(cidr.upper().description(), "2001:db8:1:2:ffff:ffff:ffff:ffff");
  EXPECT_TRUE(cidr.contains(IPv6Address("2001:db8:1:2:ffff::")));
  EXPECT_FALSE(cidr.contains(IPv6Address("2001:db8:1:3::")));
  EXPECT_TRUE(CIDRv6("::/0").contains(IPv6Address("ffff::1")));
  EXPECT_EQ(CIDRv6("fe80::1%eth0/10").lower().description(), "fe80::%eth0");
  EXPECT_TRUE(CIDRv6("::1/128").contains(IPv6Address::loopback()));
  EXPECT_FALSE(CIDRv6("::1/128").contains(IPv6Address::unspecified()));

  for (std::string bad : {"::1/129", "::1", "::1/", "/64", "1::2::3/64", "::1/64/1", "::1/x"}) {
    SCOPED_TRACE(bad);
    try {
      CIDRv6 c(bad);
      ADD_FAILURE() << c;
    } catch (const CIDRError& e) {
      EXPECT_EQ(e.cidr(), bad);
    }
  }
  EXPECT_THROW(CIDRv6(IPv6Address::loopback(), 129u), CIDRError);
}

TEST(CIDRTest, ForwardsToTheFamily) {
  CIDR v4("10.0.0.7/24");
  ASSERT_TRUE(v4.isV4());
  EXPECT_EQ(v4.description(), "10.0.0.7/24");
  EXPECT_EQ(std::get<IPv4Address>(v4.lower()).description(), "10.0.0.0");
  EXPECT_EQ(std::get<IPv4Address>(v4.upper()).description(), "10.0.0.255");
  EXPECT_EQ(v4.prefix().length(), 24);
  EXPECT_TRUE(v4.contains(IPv4Address("10.0.0.99")));
  EXPECT_FALSE(v4.contains(IPv6Address("::a00:63")));

  CIDR v6("fd00::1/8");
  ASSERT_TRUE(v6.isV6());
  EXPECT_EQ(std::get<IPv6Address>(v6.lower()).description(), "fd00::");
  EXPECT_TRUE(v6.contains(IPv6Address("fdff::")));
  EXPECT_FALSE(v6.contains(IPv4Address("10.0.0.1")));
  EXPECT_THROW(CIDR("fd00::1/200"), CIDR::Error);
  EXPECT_THROW(CIDR("10.0.0.1/33"), CIDR::Error);
}

TEST(MACAddressTest, ParsesBothSeparatorsAndPrintsLowercase) {
  const std::vector<std::string> same = {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF",
                                         "aa:bb:cc:dd:ee:ff", "Aa-bB-cC-Dd-eE-Ff"};
  for (const auto& text : same) {
    SCOPED_TRACE(text);
    MACAddress mac(text);
    EXPECT_EQ(mac.value(), 0xAABBCCDDEEFFull);
    EXPECT_EQ(mac.description(), "aa:bb:cc:dd:ee:ff");
  }
  const std::vector<std::string> invalid = {
      "aa:bb:cc-dd:ee:ff",    "aa-bb-cc-dd-ee:ff",
      "aa:bb:cc:dd:ee",       "aa:bb:cc:dd:ee:ff:",
      "aabbccddeeff",         "aa:bb:cc:dd:ee:fg",
      "aa.bb.cc.dd.ee.ff",    " aa:bb:cc:dd:ee:f",
      "a:bb:cc:dd:ee:fff",    "",
      "aa:bb:cc:dd:ee:ff:00", "aa::b:cc:dd:ee:ff",
  };
  for (const auto& text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(addressFailure([&] { MACAddress::parse(text); }), Base::unableToParse);
  }
}

TEST(MACAddressTest, BytesBitsAndInterfaceIdentifier) {
  const std::vector<std::uint8_t> six = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  MACAddress mac{six};
  EXPECT_EQ(mac.description(), "02:42:ac:11:00:02");
  EXPECT_EQ(mac.bytes(), (std::array<std::uint8_t, 6>{0x02, 0x42, 0xac, 0x11, 0x00, 0x02}));
  EXPECT_TRUE(mac.isLocallyAdministered());
  EXPECT_FALSE(mac.isMulticast());
  EXPECT_TRUE(MACAddress("01:00:5e:00:00:01").isMulticast());
  EXPECT_FALSE(MACAddress("00:1b:21:0a:0b:0c").isLocallyAdministered());
  // Only the low 48 bits are an address.
  EXPECT_EQ(MACAddress(0xFF'0011'2233'4455ull).description(), "00:11:22:33:44:55");
  std::vector<std::uint8_t> five(5, 0);
  EXPECT_EQ(addressFailure([&] { MACAddress m{five}; }), Base::unableToParse);

  EXPECT_EQ(MACAddress("00:1b:21:0a:0b:0c").ipv6Address(CIDRv6("fe80::/64")).description(),
            "fe80::21b:21ff:fe0a:b0c");
  EXPECT_EQ(mac.ipv6Address(CIDRv6("2001:db8:1:2::/64")).description(),
            "2001:db8:1:2:42:acff:fe11:2");
  EXPECT_EQ(mac.ipv6Address(CIDRv6("fe80::%eth0/64")).description(), "fe80::42:acff:fe11:2%eth0");
  EXPECT_THROW(mac.ipv6Address(CIDRv6("2001:db8::/96")), CIDRError);
}

}  // namespace
}  // namespace boxhaven
