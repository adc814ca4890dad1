// An allocator of 32-bit addresses that reuses a freed address only after all others.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "BoxhavenExtras/AddressAllocator.h"

namespace boxhaven {

/// Hands out the indices 0 … size − 1 in queue order: at first in ascending order, and a released
/// index joins the back of the queue, so it is handed out again only once every address that was
/// free before it has been handed out. reserve() takes an index out of the queue wherever it
/// stands. Errors as AddressAllocator says; release() of an address still in the queue throws
/// notAllocated, reserve() of one not in the queue throws alreadyAllocated.
///
/// The untouched tail of the initial queue is kept as a counter rather than a list, so a large
/// range costs memory only for the addresses that were reserved out of order or released.
/// Thread-safe: every operation runs entirely under one short internal mutex.
class RotatingAddressAllocator final : public AddressAllocator<std::uint32_t> {
 public:
  using AddressToIndex = std::function<std::optional<std::uint64_t>(std::uint32_t)>;
  using IndexToAddress = std::function<std::optional<std::uint32_t>(std::uint64_t)>;

  /// An enabled allocator whose queue holds 0, 1, …, size − 1.
  RotatingAddressAllocator(std::uint64_t size, AddressToIndex addressToIndex,
                           IndexToAddress indexToAddress);

  RotatingAddressAllocator(const RotatingAddressAllocator&) = delete;
  RotatingAddressAllocator& operator=(const RotatingAddressAllocator&) = delete;

  std::uint32_t allocate() override;
  void reserve(const std::uint32_t& address) override;
  void release(const std::uint32_t& address) override;
  bool disableAllocator() override;

  /// How many addresses are in use now.
  std::uint64_t allocationCount() const;

 private:
  std::uint64_t indexOf(std::uint32_t address) const;
  bool inFreshRange(std::uint64_t index) const;

  const std::uint64_t size_;
  const AddressToIndex addressToIndex_;
  const IndexToAddress indexToAddress_;
  mutable std::mutex mutex_;
  // The queue is: the indices nextFresh_ … size_ − 1 not in skipped_, in ascending order,
  // followed by returned_ in order. All guarded by mutex_.
  std::uint64_t nextFresh_ = 0;
  std::set<std::uint64_t> skipped_;  // indices >= nextFresh_ taken out of the fresh range
  std::list<std::uint64_t> returned_;
  std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> returnedAt_;
  bool enabled_ = true;
  std::uint64_t allocationCount_ = 0;
};

}  // namespace boxhaven
