#include "BoxhavenExtras/CIDRError.h"

#include <utility>

namespace boxhaven {

CIDRError::CIDRError(Case kind, std::string cidr, std::string lower, std::string upper)
    : case_(kind), cidr_(std::move(cidr)), lower_(std::move(lower)), upper_(std::move(upper)) {
  if (case_ == Case::invalidCIDR) {
    text_ = "invalid CIDR block: " + cidr_;
  } else {
    text_ = "invalid address range: " + lower_ + " is above " + upper_;
  }
}

CIDRError CIDRError::invalidCIDR(std::string cidr) {
  return CIDRError(Case::invalidCIDR, std::move(cidr), {}, {});
}

CIDRError CIDRError::invalidAddressRange(std::string lower, std::string upper) {
  return CIDRError(Case::invalidAddressRange, {}, std::move(lower), std::move(upper));
}

}  // namespace boxhaven
