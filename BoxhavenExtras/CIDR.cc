#include "BoxhavenExtras/CIDR.h"

namespace boxhaven {

namespace {

std::variant<CIDRv4, CIDRv6> parseEither(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return CIDRv6(text);
  return CIDRv4(text);
}

}  // namespace

CIDR::CIDR(std::string_view text) : value_(parseEither(text)) {}

IPAddress CIDR::address() const {
  return std::visit([](const auto& c) -> IPAddress { return c.address(); }, value_);
}

Prefix CIDR::prefix() const noexcept {
  return std::visit([](const auto& c) { return c.prefix(); }, value_);
}

IPAddress CIDR::lower() const {
  return std::visit([](const auto& c) -> IPAddress { return c.lower(); }, value_);
}

IPAddress CIDR::upper() const {
  return std::visit([](const auto& c) -> IPAddress { return c.upper(); }, value_);
}

bool CIDR::contains(const IPAddress& address) const noexcept {
  if (isV4()) {
    auto* v4Address = std::get_if<IPv4Address>(&address);
    return v4Address != nullptr && v4().contains(*v4Address);
  }
  auto* v6Address = std::get_if<IPv6Address>(&address);
  return v6Address != nullptr && v6().contains(*v6Address);
}

std::string CIDR::description() const {
  return std::visit([](const auto& c) { return c.description(); }, value_);
}

std::ostream& operator<<(std::ostream& out, const CIDR& cidr) { return out << cidr.description(); }

}  // namespace boxhaven
