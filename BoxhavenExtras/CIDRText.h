// Splitting "<address>/<length>" texts, shared by the CIDR types.
#pragma once

#include <optional>
#include <string_view>

namespace boxhaven {

/// The two parts of a CIDR text, before any address parsing.
struct CIDRText {
  std::string_view address;
  unsigned length = 0;

  /// Splits at "/" into exactly two non-empty parts whose second is a decimal number (digits
  /// only) of at most 128; none otherwise.
  static std::optional<CIDRText> split(std::string_view text) noexcept;
};

}  // namespace boxhaven
