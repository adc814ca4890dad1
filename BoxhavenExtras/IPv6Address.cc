#include "BoxhavenExtras/IPv6Address.h"

#include <vector>

#include "BoxhavenExtras/AddressError.h"
#include "BoxhavenExtras/IPv4Address.h"

namespace boxhaven {

namespace {

bool isBlankOrControl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

void checkZone(std::string_view zone) {
  if (zone.empty()) throw AddressError::invalidZoneIdentifier;
  for (char c : zone) {
    if (c == '%' || isBlankOrControl(c)) throw AddressError::invalidZoneIdentifier;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> splitColons(std::string_view text) {
  std::vector<std::string_view> pieces;
  if (text.empty()) return pieces;
  std::size_t start = 0;
  while (true) {
    auto colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

// Appends the 16-bit groups of `pieces` to `groups`; `mayEndInIPv4` tells whether the last
// piece is the last of the whole address, the only place a dotted quad may stand.
void parseGroups(const std::vector<std::string_view>& pieces, bool mayEndInIPv4,
                 std::vector<std::uint16_t>& groups) {
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto piece = pieces[i];
    if (piece.empty()) throw AddressError::malformedAddress;
    if (piece.find('.') != std::string_view::npos) {
      if (!mayEndInIPv4 || i + 1 != pieces.size()) {
        throw AddressError::invalidIPv4SuffixInIPv6Address;
      }
      std::uint32_t v4 = 0;
      try {
        v4 = IPv4Address::parse(piece);
      } catch (const AddressError&) {
        throw AddressError::invalidIPv4SuffixInIPv6Address;
      }
      groups.push_back(static_cast<std::uint16_t>(v4 >> 16));
      groups.push_back(static_cast<std::uint16_t>(v4));
      continue;
    }
    if (piece.size() > 4) throw AddressError::invalidHexGroup;
    unsigned value = 0;
    for (char c : piece) {
      int digit = hexValue(c);
      if (digit < 0) throw AddressError::invalidHexGroup;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
  }
}

}  // namespace

IPv6Address::IPv6Address(std::string_view text) {
  if (text.empty()) throw AddressError::unableToParse;
  auto percent = text.find('%');
  std::string_view address = text.substr(0, percent);
  if (percent != std::string_view::npos) {
    auto zone = text.substr(percent + 1);
    checkZone(zone);
    zone_ = std::string(zone);
  }
  if (address.empty()) throw AddressError::unableToParse;
  for (char c : address) {
    if (isBlankOrControl(c)) throw AddressError::unableToParse;
  }

  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  auto ellipsis = address.find("::");
  if (ellipsis == std::string_view::npos) {
    parseGroups(splitColons(address), true, head);
    if (head.size() < 8) throw AddressError::incompleteAddress;
    if (head.size() > 8) throw AddressError::malformedAddress;
  } else {
    if (address.find("::", ellipsis + 2) != std::string_view::npos) {
      throw AddressError::multipleEllipsis;
    }
    auto before = address.substr(0, ellipsis);
    auto after = address.substr(ellipsis + 2);
    parseGroups(splitColons(before), false, head);
    parseGroups(splitColons(after), true, tail);
    // "::" stands for at least one zero group.
    if (head.size() + tail.size() > 7) throw AddressError::malformedAddress;
  }

  UInt128 value = 0;
  for (auto group : head) value = (value << 16) | group;
  for (std::size_t i = head.size() + tail.size(); i < 8; ++i) value <<= 16;
  for (auto group : tail) value = (value << 16) | group;
  value_ = value;
}

IPv6Address::IPv6Address(std::span<const std::uint8_t> bytes, std::optional<std::string> zone) {
  if (bytes.size() != 16) throw AddressError::unableToParse;
  if (zone) checkZone(*zone);
  for (auto byte : bytes) value_ = (value_ << 8) | byte;
  zone_ = std::move(zone);
}

std::array<std::uint8_t, 16> IPv6Address::bytes() const noexcept {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(value_ >> (8 * (15 - i)));
  }
  return out;
}

std::string IPv6Address::description() const {
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = static_cast<std::uint16_t>(value_ >> (16 * (7 - i)));
  }
  // The longest run of at least two zero groups; on a tie the first one wins.
  std::size_t bestStart = 0;
  std::size_t bestLength = 0;
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < groups.size() && groups[i] == 0) ++i;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  if (bestLength < 2) bestLength = 0;

  static constexpr char kHex[] = "0123456789abcdef";
  auto appendGroup = [](std::string& out, std::uint16_t group) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (group >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  };

  std::string out;
  for (std::size_t i = 0; i < groups.size();) {
    if (bestLength > 0 && i == bestStart) {
      out += "::";
      i += bestLength;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    appendGroup(out, groups[i]);
    ++i;
  }
  if (zone_) out += "%" + *zone_;
  return out;
}

std::ostream& operator<<(std::ostream& out, const IPv6Address& address) {
  return out << address.description();
}

}  // namespace boxhaven
