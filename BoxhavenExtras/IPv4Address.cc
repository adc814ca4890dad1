#include "BoxhavenExtras/IPv4Address.h"

#include "BoxhavenExtras/AddressError.h"
#include "BoxhavenExtras/AllocatorError.h"

namespace boxhaven {

IPv4Address::IPv4Address(std::string_view text) : value_(parse(text)) {}

IPv4Address::IPv4Address(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 4) throw AddressError::unableToParse;
  value_ = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t IPv4Address::parse(std::string_view text) {
  if (text.size() < 7 || text.size() > 15) throw AddressError::unableToParse;
  std::uint32_t result = 0;
  std::size_t pos = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (pos >= text.size() || text[pos] != '.') throw AddressError::unableToParse;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0 || value > 255) throw AddressError::unableToParse;
    // "01" or "007" would be read as octal by some parsers; refuse the ambiguity.
    if (digits > 1 && text[start] == '0') throw AddressError::unableToParse;
    result = (result << 8) | value;
  }
  if (pos != text.size()) throw AddressError::unableToParse;
  return result;
}

std::array<std::uint8_t, 4> IPv4Address::bytes() const noexcept {
  return {static_cast<std::uint8_t>(value_ >> 24), static_cast<std::uint8_t>(value_ >> 16),
          static_cast<std::uint8_t>(value_ >> 8), static_cast<std::uint8_t>(value_)};
}

std::string IPv4Address::description() const {
  auto b = bytes();
  std::string out;
  out.reserve(15);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

std::unique_ptr<IndexedAddressAllocator<IPv4Address>> IPv4Address::allocator(IPv4Address lower,
                                                                             std::uint64_t size) {
  const std::uint64_t first = lower.value();
  if (size == 0 || first + size - 1 > 0xFFFFFFFFull) throw AllocatorError::rangeExceeded();
  return std::make_unique<IndexedAddressAllocator<IPv4Address>>(
      size,
      [first, size](const IPv4Address& address) -> std::optional<std::uint64_t> {
        std::uint64_t value = address.value();
        if (value < first || value - first >= size) return std::nullopt;
        return value - first;
      },
      [first, size](std::uint64_t index) -> std::optional<IPv4Address> {
        if (index >= size) return std::nullopt;
        return IPv4Address(static_cast<std::uint32_t>(first + index));
      });
}

std::ostream& operator<<(std::ostream& out, const IPv4Address& address) {
  return out << address.description();
}

}  // namespace boxhaven
