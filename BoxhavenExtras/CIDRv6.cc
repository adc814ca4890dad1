#include "BoxhavenExtras/CIDRv6.h"

#include "BoxhavenExtras/AddressError.h"
#include "BoxhavenExtras/CIDRError.h"
#include "BoxhavenExtras/CIDRText.h"

namespace boxhaven {

CIDRv6::CIDRv6(std::string_view text) : prefix_(*Prefix::make(0)) {
  auto parts = CIDRText::split(text);
  if (!parts) throw CIDRError::invalidCIDR(std::string(text));
  try {
    address_ = IPv6Address(parts->address);
  } catch (const AddressError&) {
    throw CIDRError::invalidCIDR(std::string(text));
  }
  prefix_ = *Prefix::ipv6(parts->length);
}

CIDRv6::CIDRv6(IPv6Address address, unsigned prefixLength)
    : address_(std::move(address)), prefix_(*Prefix::make(0)) {
  auto prefix = Prefix::ipv6(prefixLength);
  if (!prefix) {
    throw CIDRError::invalidCIDR(address_.description() + "/" + std::to_string(prefixLength));
  }
  prefix_ = *prefix;
}

IPv6Address CIDRv6::lower() const {
  return IPv6Address(address_.value() & prefix_.prefixMask128(), address_.zone());
}

IPv6Address CIDRv6::upper() const {
  return IPv6Address(address_.value() | prefix_.suffixMask128(), address_.zone());
}

bool CIDRv6::contains(const IPv6Address& address) const noexcept {
  return ((address.value() ^ address_.value()) & prefix_.prefixMask128()) == 0;
}

std::string CIDRv6::description() const {
  return address_.description() + "/" + prefix_.description();
}

std::ostream& operator<<(std::ostream& out, const CIDRv6& cidr) {
  return out << cidr.description();
}

}  // namespace boxhaven
