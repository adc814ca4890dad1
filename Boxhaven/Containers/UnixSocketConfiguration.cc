#include "Boxhaven/Containers/UnixSocketConfiguration.h"

#include <array>
#include <cstdio>
#include <random>

namespace boxhaven {

std::string makeRandomUUID() {
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const auto word = device();
    for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

UnixSocketConfiguration::UnixSocketConfiguration(std::filesystem::path source,
                                                 std::filesystem::path destination,
                                                 std::optional<std::uint32_t> permissions,
                                                 Direction direction)
    : source(std::move(source)),
      destination(std::move(destination)),
      permissions(permissions),
      direction(direction),
      id_(makeRandomUUID()) {}

}  // namespace boxhaven
