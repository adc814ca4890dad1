#include "BoxhavenExtras/FreeIndexRanges.h"

#include <iterator>

namespace boxhaven {

FreeIndexRanges::FreeIndexRanges(std::uint64_t size) : size_(size) {
  if (size_ > 0) ranges_.emplace(0, size_);
}

std::optional<std::uint64_t> FreeIndexRanges::lowest() const noexcept {
  if (ranges_.empty()) return std::nullopt;
  return ranges_.begin()->first;
}

bool FreeIndexRanges::isFree(std::uint64_t index) const noexcept {
  auto it = ranges_.upper_bound(index);
  if (it == ranges_.begin()) return false;
  --it;
  return index < it->second;
}

bool FreeIndexRanges::take(std::uint64_t index) {
  auto it = ranges_.upper_bound(index);
  if (it == ranges_.begin()) return false;
  --it;
  const std::uint64_t first = it->first;
  const std::uint64_t end = it->second;
  if (index >= end) return false;
  ranges_.erase(it);
  if (first < index) ranges_.emplace(first, index);
  if (index + 1 < end) ranges_.emplace(index + 1, end);
  return true;
}

bool FreeIndexRanges::give(std::uint64_t index) {
  if (index >= size_ || isFree(index)) return false;
  std::uint64_t first = index;
  std::uint64_t end = index + 1;
  // Merge with the range that ends right before the index and the one that starts right after.
  auto next = ranges_.find(end);
  if (next != ranges_.end()) {
    end = next->second;
    ranges_.erase(next);
  }
  auto after = ranges_.upper_bound(index);
  if (after != ranges_.begin()) {
    auto before = std::prev(after);
    if (before->second == index) {
      first = before->first;
      ranges_.erase(before);
    }
  }
  ranges_.emplace(first, end);
  return true;
}

}  // namespace boxhaven
