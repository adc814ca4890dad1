#include "BoxhavenExtras/MACAddress.h"

#include "BoxhavenExtras/AddressError.h"
#include "BoxhavenExtras/CIDRError.h"

namespace boxhaven {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

MACAddress::MACAddress(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 6) throw AddressError::unableToParse;
  for (auto byte : bytes) value_ = (value_ << 8) | byte;
}

MACAddress::MACAddress(std::string_view text) : value_(parse(text)) {}

std::uint64_t MACAddress::parse(std::string_view text) {
  if (text.size() != 17) throw AddressError::unableToParse;
  const char separator = text[2];
  if (separator != ':' && separator != '-') throw AddressError::unableToParse;
  std::uint64_t value = 0;
  for (std::size_t octet = 0; octet < 6; ++octet) {
    std::size_t at = octet * 3;
    if (octet > 0 && text[at - 1] != separator) throw AddressError::unableToParse;
    int high = hexValue(text[at]);
    int low = hexValue(text[at + 1]);
    if (high < 0 || low < 0) throw AddressError::unableToParse;
    value = (value << 8) | static_cast<std::uint64_t>(high * 16 + low);
  }
  return value;
}

std::array<std::uint8_t, 6> MACAddress::bytes() const noexcept {
  std::array<std::uint8_t, 6> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(value_ >> (8 * (5 - i)));
  }
  return out;
}

std::string MACAddress::description() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(17);
  for (auto byte : bytes()) {
    if (!out.empty()) out += ':';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

IPv6Address MACAddress::ipv6Address(const CIDRv6& network) const {
  if (network.prefix().length() > 64) throw CIDRError::invalidCIDR(network.description());
  auto mac = bytes();
  std::uint64_t identifier = 0;
  const std::uint8_t parts[8] = {
      static_cast<std::uint8_t>(mac[0] ^ 0x02), mac[1], mac[2], 0xFF, 0xFE, mac[3], mac[4], mac[5]};
  for (auto part : parts) identifier = (identifier << 8) | part;
  const UInt128 networkBits = network.address().value() & (~UInt128{0} << 64);
  return IPv6Address(networkBits | identifier, network.address().zone());
}

std::ostream& operator<<(std::ostream& out, const MACAddress& address) {
  return out << address.description();
}

}  // namespace boxhaven
