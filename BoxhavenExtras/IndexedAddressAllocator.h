// An allocator that always hands out the lowest free address of its range.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "BoxhavenExtras/AddressAllocator.h"
#include "BoxhavenExtras/AllocatorError.h"
#include "BoxhavenExtras/FreeIndexRanges.h"

namespace boxhaven {

/// Maps addresses to indices 0 … size − 1 with the two given functions and tracks which indices
/// are in use. allocate() always returns the address of the lowest free index, so a released
/// address is the next one handed out when it is the lowest free. Thread-safe: every operation
/// runs entirely under one short internal mutex (the mapping functions are called under it and
/// must not call back into the allocator).
template <typename Address>
class IndexedAddressAllocator final : public AddressAllocator<Address> {
 public:
  using AddressToIndex = std::function<std::optional<std::uint64_t>(const Address&)>;
  using IndexToAddress = std::function<std::optional<Address>(std::uint64_t)>;

  /// An enabled allocator of `size` indices, none in use.
  IndexedAddressAllocator(std::uint64_t size, AddressToIndex addressToIndex,
                          IndexToAddress indexToAddress)
      : addressToIndex_(std::move(addressToIndex)),
        indexToAddress_(std::move(indexToAddress)),
        free_(size) {}

  IndexedAddressAllocator(const IndexedAddressAllocator&) = delete;
  IndexedAddressAllocator& operator=(const IndexedAddressAllocator&) = delete;

  Address allocate() override {
    std::lock_guard lock(mutex_);
    if (!enabled_) throw AllocatorError::allocatorDisabled();
    auto index = free_.lowest();
    if (!index) throw AllocatorError::allocatorFull();
    auto address = indexToAddress_(*index);
    if (!address) throw AllocatorError::invalidIndex(*index);
    free_.take(*index);
    ++allocationCount_;
    return *address;
  }

  void reserve(const Address& address) override {
    std::lock_guard lock(mutex_);
    if (!enabled_) throw AllocatorError::allocatorDisabled();
    auto index = indexOf(address);
    if (!free_.take(index)) throw AllocatorError::alreadyAllocated(allocatorAddressText(address));
    ++allocationCount_;
  }

  void release(const Address& address) override {
    std::lock_guard lock(mutex_);
    auto index = indexOf(address);
    if (!free_.give(index)) throw AllocatorError::notAllocated(allocatorAddressText(address));
    --allocationCount_;
  }

  bool disableAllocator() override {
    std::lock_guard lock(mutex_);
    if (allocationCount_ != 0) return false;
    enabled_ = false;
    return true;
  }

  /// How many addresses are in use now.
  std::uint64_t allocationCount() const {
    std::lock_guard lock(mutex_);
    return allocationCount_;
  }

 private:
  // Indices outside [0, size) are refused like unmapped addresses, so the address one past the
  // range can never be reserved or released.
  std::uint64_t indexOf(const Address& address) const {
    auto index = addressToIndex_(address);
    if (!index || *index >= free_.size()) {
      throw AllocatorError::invalidAddress(allocatorAddressText(address));
    }
    return *index;
  }

  const AddressToIndex addressToIndex_;
  const IndexToAddress indexToAddress_;
  mutable std::mutex mutex_;
  FreeIndexRanges free_;               // guarded by mutex_
  bool enabled_ = true;                // guarded by mutex_
  std::uint64_t allocationCount_ = 0;  // guarded by mutex_
};

}  // namespace boxhaven
