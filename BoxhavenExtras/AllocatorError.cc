#include "BoxhavenExtras/AllocatorError.h"

#include <utility>

namespace boxhaven {

AllocatorError::AllocatorError(Case kind, std::string detail, std::string text)
    : case_(kind), detail_(std::move(detail)), text_(std::move(text)) {}

AllocatorError AllocatorError::alreadyAllocated(const std::string& address) {
  return {Case::alreadyAllocated, address, "cannot choose already-allocated address " + address};
}

AllocatorError AllocatorError::invalidAddress(const std::string& address) {
  return {Case::invalidAddress, address, "cannot create index using address " + address};
}

AllocatorError AllocatorError::invalidArgument(const std::string& message) {
  return {Case::invalidArgument, message, "invalid argument: " + message};
}

AllocatorError AllocatorError::invalidIndex(std::uint64_t index) {
  auto text = std::to_string(index);
  return {Case::invalidIndex, text, "cannot create address using index " + text};
}

AllocatorError AllocatorError::notAllocated(const std::string& address) {
  return {Case::notAllocated, address, "cannot free unallocated address " + address};
}

AllocatorError AllocatorError::allocatorDisabled() {
  return {Case::allocatorDisabled, {}, "the allocator is shutting down"};
}

AllocatorError AllocatorError::allocatorFull() {
  return {Case::allocatorFull, {}, "no free indices are available for allocation"};
}

AllocatorError AllocatorError::rangeExceeded() {
  return {Case::rangeExceeded, {}, "cannot create allocator that overflows maximum address value"};
}

}  // namespace boxhaven
