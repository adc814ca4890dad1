// The failure of turning text or bytes into an IP or MAC address.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

namespace boxhaven {

/// Thrown by the address parsers and byte constructors. Its printed form (`what()`) is the case
/// name exactly ("unableToParse", "multipleEllipsis", ...).
class AddressError : public std::exception {
 public:
  /// The kind of failure, in this order.
  enum class Base : std::uint8_t {
    unableToParse,
    invalidZoneIdentifier,
    invalidIPv4SuffixInIPv6Address,
    multipleEllipsis,
    invalidHexGroup,
    malformedAddress,
    incompleteAddress,
  };

  explicit AddressError(Base base) noexcept : base_(base) {}

  Base base() const noexcept { return base_; }
  /// The case name.
  const char* what() const noexcept override;

  friend bool operator==(const AddressError& a, const AddressError& b) noexcept {
    return a.base_ == b.base_;
  }

  // One ready-made value per case, so callers can write `throw AddressError::unableToParse;`.
  static const AddressError unableToParse;
  static const AddressError invalidZoneIdentifier;
  static const AddressError invalidIPv4SuffixInIPv6Address;
  static const AddressError multipleEllipsis;
  static const AddressError invalidHexGroup;
  static const AddressError malformedAddress;
  static const AddressError incompleteAddress;

 private:
  Base base_;
};

inline const AddressError AddressError::unableToParse{Base::unableToParse};
inline const AddressError AddressError::invalidZoneIdentifier{Base::invalidZoneIdentifier};
inline const AddressError AddressError::invalidIPv4SuffixInIPv6Address{
    Base::invalidIPv4SuffixInIPv6Address};
inline const AddressError AddressError::multipleEllipsis{Base::multipleEllipsis};
inline const AddressError AddressError::invalidHexGroup{Base::invalidHexGroup};
inline const AddressError AddressError::malformedAddress{Base::malformedAddress};
inline const AddressError AddressError::incompleteAddress{Base::incompleteAddress};

}  // namespace boxhaven
