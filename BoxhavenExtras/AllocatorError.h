// The failures of the address and index allocators.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace boxhaven {

/// Thrown by every allocator operation and factory. Printed forms (`what()`), by case:
///   alreadyAllocated  "cannot choose already-allocated address <address>"
///   invalidAddress    "cannot create index using address <address>"
///   invalidArgument   "invalid argument: <message>"
///   invalidIndex      "cannot create address using index <index>"
///   notAllocated      "cannot free unallocated address <address>"
///   allocatorDisabled "the allocator is shutting down"
///   allocatorFull     "no free indices are available for allocation"
///   rangeExceeded     "cannot create allocator that overflows maximum address value"
class AllocatorError : public std::exception {
 public:
  enum class Case : std::uint8_t {
    alreadyAllocated,
    invalidAddress,
    invalidArgument,
    invalidIndex,
    notAllocated,
    allocatorDisabled,
    allocatorFull,
    rangeExceeded,
  };

  static AllocatorError alreadyAllocated(const std::string& address);
  static AllocatorError invalidAddress(const std::string& address);
  static AllocatorError invalidArgument(const std::string& message);
  static AllocatorError invalidIndex(std::uint64_t index);
  static AllocatorError notAllocated(const std::string& address);
  static AllocatorError allocatorDisabled();
  static AllocatorError allocatorFull();
  static AllocatorError rangeExceeded();

  Case kind() const noexcept { return case_; }
  /// The case's value (address text, message or index in decimal); empty for the others.
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const AllocatorError& a, const AllocatorError& b) noexcept {
    return a.case_ == b.case_ && a.detail_ == b.detail_;
  }

 private:
  AllocatorError(Case kind, std::string detail, std::string text);

  Case case_;
  std::string detail_;
  std::string text_;
};

}  // namespace boxhaven
