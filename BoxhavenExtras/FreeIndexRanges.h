// The set of free indices of an allocator, kept as disjoint ranges.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace boxhaven {

/// Free indices in [0, size) as a sorted map of disjoint, non-adjacent ranges, so that a large
/// index space costs memory only in proportion to its fragmentation. All operations are
/// O(log n). Not thread-safe; the owning allocator locks around it.
class FreeIndexRanges {
 public:
  /// All of [0, size) free.
  explicit FreeIndexRanges(std::uint64_t size);

  std::uint64_t size() const noexcept { return size_; }
  /// The lowest free index, or none when everything is taken.
  std::optional<std::uint64_t> lowest() const noexcept;
  /// Whether `index` (which must be below size()) is free.
  bool isFree(std::uint64_t index) const noexcept;
  /// Marks a free index taken; returns false (changing nothing) if it was not free.
  bool take(std::uint64_t index);
  /// Marks a taken index free; returns false (changing nothing) if it was already free.
  bool give(std::uint64_t index);

 private:
  std::uint64_t size_;
  std::map<std::uint64_t, std::uint64_t> ranges_;  // first index -> one past the last index
};

}  // namespace boxhaven
