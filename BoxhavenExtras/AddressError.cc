#include "BoxhavenExtras/AddressError.h"

#include <array>

namespace boxhaven {

namespace {
constexpr std::array<const char*, 7> kBaseNames = {
    "unableToParse",     "invalidZoneIdentifier", "invalidIPv4SuffixInIPv6Address",
    "multipleEllipsis",  "invalidHexGroup",       "malformedAddress",
    "incompleteAddress",
};
}  // namespace

const char* AddressError::what() const noexcept {
  auto index = static_cast<std::size_t>(base_);
  return index < kBaseNames.size() ? kBaseNames[index] : kBaseNames[0];
}

}  // namespace boxhaven
