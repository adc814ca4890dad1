// The failure of building a CIDR block from text or from bounds.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace boxhaven {

/// Thrown by the CIDR constructors (also reachable as `CIDR::Error`). Printed forms:
///   invalidCIDR:         "invalid CIDR block: <text>"
///   invalidAddressRange: "invalid address range: <lower> is above <upper>"
class CIDRError : public std::exception {
 public:
  enum class Case : std::uint8_t { invalidCIDR, invalidAddressRange };

  /// The text (or address "/" length) that is not an acceptable CIDR block.
  static CIDRError invalidCIDR(std::string cidr);
  /// Bounds whose upper address lies below the lower one, as address texts.
  static CIDRError invalidAddressRange(std::string lower, std::string upper);

  Case kind() const noexcept { return case_; }
  /// The offending text of `invalidCIDR`; empty otherwise.
  const std::string& cidr() const noexcept { return cidr_; }
  /// The bounds of `invalidAddressRange`; empty otherwise.
  const std::string& lower() const noexcept { return lower_; }
  const std::string& upper() const noexcept { return upper_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const CIDRError& a, const CIDRError& b) noexcept {
    return a.case_ == b.case_ && a.cidr_ == b.cidr_ && a.lower_ == b.lower_ && a.upper_ == b.upper_;
  }

 private:
  CIDRError(Case kind, std::string cidr, std::string lower, std::string upper);

  Case case_;
  std::string cidr_;
  std::string lower_;
  std::string upper_;
  std::string text_;
};

}  // namespace boxhaven
