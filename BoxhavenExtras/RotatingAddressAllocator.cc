#include "BoxhavenExtras/RotatingAddressAllocator.h"

#include <utility>

#include "BoxhavenExtras/AllocatorError.h"

namespace boxhaven {

RotatingAddressAllocator::RotatingAddressAllocator(std::uint64_t size,
                                                   AddressToIndex addressToIndex,
                                                   IndexToAddress indexToAddress)
    : size_(size),
      addressToIndex_(std::move(addressToIndex)),
      indexToAddress_(std::move(indexToAddress)) {}

std::uint32_t RotatingAddressAllocator::allocate() {
  std::lock_guard lock(mutex_);
  if (!enabled_) throw AllocatorError::allocatorDisabled();
  while (nextFresh_ < size_ && skipped_.erase(nextFresh_) > 0) ++nextFresh_;
  if (nextFresh_ < size_) {
    auto address = indexToAddress_(nextFresh_);
    if (!address) throw AllocatorError::invalidIndex(nextFresh_);
    ++nextFresh_;
    ++allocationCount_;
    return *address;
  }
  if (returned_.empty()) throw AllocatorError::allocatorFull();
  const std::uint64_t index = returned_.front();
  auto address = indexToAddress_(index);
  if (!address) throw AllocatorError::invalidIndex(index);
  returned_.pop_front();
  returnedAt_.erase(index);
  ++allocationCount_;
  return *address;
}

void RotatingAddressAllocator::reserve(const std::uint32_t& address) {
  std::lock_guard lock(mutex_);
  if (!enabled_) throw AllocatorError::allocatorDisabled();
  const std::uint64_t index = indexOf(address);
  if (inFreshRange(index)) {
    skipped_.insert(index);
  } else if (auto it = returnedAt_.find(index); it != returnedAt_.end()) {
    returned_.erase(it->second);
    returnedAt_.erase(it);
  } else {
    throw AllocatorError::alreadyAllocated(allocatorAddressText(address));
  }
  ++allocationCount_;
}

void RotatingAddressAllocator::release(const std::uint32_t& address) {
  std::lock_guard lock(mutex_);
  const std::uint64_t index = indexOf(address);
  if (inFreshRange(index) || returnedAt_.contains(index)) {
    throw AllocatorError::notAllocated(allocatorAddressText(address));
  }
  returnedAt_.emplace(index, returned_.insert(returned_.end(), index));
  --allocationCount_;
}

bool RotatingAddressAllocator::disableAllocator() {
  std::lock_guard lock(mutex_);
  if (allocationCount_ != 0) return false;
  enabled_ = false;
  return true;
}

std::uint64_t RotatingAddressAllocator::allocationCount() const {
  std::lock_guard lock(mutex_);
  return allocationCount_;
}

// Indices outside [0, size) are refused like unmapped addresses, so the address one past the
// range can never be reserved or released.
std::uint64_t RotatingAddressAllocator::indexOf(std::uint32_t address) const {
  auto index = addressToIndex_(address);
  if (!index || *index >= size_)
    throw AllocatorError::invalidAddress(allocatorAddressText(address));
  return *index;
}

bool RotatingAddressAllocator::inFreshRange(std::uint64_t index) const {
  return index >= nextFresh_ && index < size_ && !skipped_.contains(index);
}

}  // namespace boxhaven
