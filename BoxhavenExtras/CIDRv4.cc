#include "BoxhavenExtras/CIDRv4.h"

#include <bit>

#include "BoxhavenExtras/AddressError.h"
#include "BoxhavenExtras/CIDRError.h"
#include "BoxhavenExtras/CIDRText.h"

namespace boxhaven {

namespace {

Prefix checkedPrefix(IPv4Address address, unsigned length) {
  auto prefix = Prefix::ipv4(length);
  if (!prefix) throw CIDRError::invalidCIDR(address.description() + "/" + std::to_string(length));
  return *prefix;
}

}  // namespace

CIDRv4::CIDRv4(std::string_view text) : prefix_(*Prefix::make(0)) {
  auto parts = CIDRText::split(text);
  if (!parts) throw CIDRError::invalidCIDR(std::string(text));
  try {
    address_ = IPv4Address(parts->address);
  } catch (const AddressError&) {
    throw CIDRError::invalidCIDR(std::string(text));
  }
  prefix_ = checkedPrefix(address_, parts->length);
}

CIDRv4::CIDRv4(IPv4Address address, Prefix prefix)
    : address_(address), prefix_(checkedPrefix(address, prefix.length())) {}

CIDRv4::CIDRv4(IPv4Address address, unsigned prefixLength)
    : address_(address), prefix_(checkedPrefix(address, prefixLength)) {}

CIDRv4::CIDRv4(IPv4Address lower, IPv4Address upper) : prefix_(*Prefix::make(0)) {
  if (upper < lower) {
    throw CIDRError::invalidAddressRange(lower.description(), upper.description());
  }
  auto shared = static_cast<unsigned>(std::countl_zero(lower.value() ^ upper.value()));
  prefix_ = *Prefix::ipv4(shared);
  address_ = IPv4Address(lower.value() & prefix_.prefixMask32());
}

IPv4Address CIDRv4::lower() const noexcept {
  return IPv4Address(address_.value() & prefix_.prefixMask32());
}

IPv4Address CIDRv4::upper() const noexcept {
  return IPv4Address(address_.value() | prefix_.suffixMask32());
}

IPv4Address CIDRv4::gateway() const noexcept { return IPv4Address(lower().value() + 1); }

bool CIDRv4::contains(IPv4Address address) const noexcept {
  return ((address.value() ^ address_.value()) & prefix_.prefixMask32()) == 0;
}

std::string CIDRv4::description() const {
  return address_.description() + "/" + prefix_.description();
}

std::ostream& operator<<(std::ostream& out, const CIDRv4& cidr) {
  return out << cidr.description();
}

}  // namespace boxhaven
