// The common interface of the address allocators.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>

namespace boxhaven {

/// Hands out addresses of type `Address` from a fixed range and takes them back. Every operation
/// is atomic with respect to the others and may be called from any thread.
template <typename Address>
class AddressAllocator {
 public:
  using AddressType = Address;

  virtual ~AddressAllocator() = default;

  /// Takes a free address and marks it used. Throws AllocatorError: allocatorDisabled after a
  /// successful disableAllocator(), allocatorFull when nothing is free, invalidIndex when the
  /// chosen index has no address.
  virtual Address allocate() = 0;
  /// Marks the given address used. Throws AllocatorError: allocatorDisabled, invalidAddress
  /// (outside the range), alreadyAllocated (already in use).
  virtual void reserve(const Address& address) = 0;
  /// Returns the given address to the free pool; allowed also when disabled. Throws
  /// AllocatorError: invalidAddress (outside the range), notAllocated (not in use).
  virtual void release(const Address& address) = 0;
  /// When no address is in use, turns the allocator off for good and returns true; otherwise
  /// changes nothing and returns false.
  virtual bool disableAllocator() = 0;
};

/// The text of an address in allocator error messages: a character as itself, a number in
/// decimal, any other address by its description().
template <typename Address>
std::string allocatorAddressText(const Address& address) {
  if constexpr (std::is_same_v<Address, char>) {
    return std::string(1, address);
  } else if constexpr (std::is_integral_v<Address>) {
    return std::to_string(address);
  } else {
    return address.description();
  }
}

}  // namespace boxhaven
