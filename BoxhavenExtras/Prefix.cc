#include "BoxhavenExtras/Prefix.h"

namespace boxhaven {

std::optional<Prefix> Prefix::make(unsigned length) noexcept {
  if (length > 128) return std::nullopt;
  return Prefix(static_cast<std::uint8_t>(length));
}

std::optional<Prefix> Prefix::ipv4(unsigned length) noexcept {
  if (length > 32) return std::nullopt;
  return Prefix(static_cast<std::uint8_t>(length));
}

std::optional<Prefix> Prefix::ipv6(unsigned length) noexcept { return make(length); }

std::uint32_t Prefix::prefixMask32() const noexcept {
  if (length_ == 0) return 0;
  if (length_ >= 32) return ~std::uint32_t{0};
  // Shifting by the full width is undefined, hence the two early returns.
  return ~std::uint32_t{0} << (32 - length_);
}

UInt128 Prefix::prefixMask128() const noexcept {
  if (length_ == 0) return 0;
  if (length_ >= 128) return ~UInt128{0};
  return ~UInt128{0} << (128 - length_);
}

}  // namespace boxhaven
