// Host-side vsock port numbers for a container's process streams.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

namespace boxhaven {

/// Hands out ports from `base` upward, preferring the smallest returned port. Thread-safe; every
/// operation holds one short internal mutex.
class VsockPortAllocator {
 public:
  /// The base used for the host-side ports of process streams.
  static constexpr std::uint32_t kDefaultBase = 0x10000000;

  explicit VsockPortAllocator(std::uint32_t base = kDefaultBase) noexcept
      : base_(base), next_(base) {}

  VsockPortAllocator(const VsockPortAllocator&) = delete;
  VsockPortAllocator& operator=(const VsockPortAllocator&) = delete;

  std::uint32_t base() const noexcept { return base_; }

  /// The smallest returned port (taking it back out of the returned set), or else the next port
  /// never handed out. Throws AllocatorError::allocatorFull only when every port from base up to
  /// 0xfffffffe is in use (0xffffffff means "any port" to the vsock layer and is never given).
  std::uint32_t allocate();
  /// Returns a port for reuse. Ports below base, not yet handed out, or already returned are
  /// ignored.
  void release(std::uint32_t port);

 private:
  const std::uint32_t base_;
  std::mutex mutex_;
  std::uint64_t next_;            // guarded by mutex_; the lowest port never handed out
  std::set<std::uint32_t> free_;  // guarded by mutex_; returned ports
};

}  // namespace boxhaven
