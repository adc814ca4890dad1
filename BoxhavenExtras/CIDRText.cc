#include "BoxhavenExtras/CIDRText.h"

namespace boxhaven {

std::optional<CIDRText> CIDRText::split(std::string_view text) noexcept {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = text.substr(0, slash);
  auto length = text.substr(slash + 1);
  if (address.empty() || length.empty() || length.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stop before the value can overflow on long runs of digits.
    if (value > 128) return std::nullopt;
  }
  return CIDRText{address, value};
}

}  // namespace boxhaven
