#include "BoxhavenExtras/VsockPortAllocator.h"

#include "BoxhavenExtras/AllocatorError.h"

namespace boxhaven {

namespace {
// VMADDR_PORT_ANY; a listener asked for it would get a kernel-chosen port instead.
constexpr std::uint64_t kAnyPort = 0xFFFFFFFFu;
}  // namespace

std::uint32_t VsockPortAllocator::allocate() {
  std::lock_guard lock(mutex_);
  if (!free_.empty()) {
    auto port = *free_.begin();
    free_.erase(free_.begin());
    return port;
  }
  if (next_ >= kAnyPort) throw AllocatorError::allocatorFull();
  return static_cast<std::uint32_t>(next_++);
}

void VsockPortAllocator::release(std::uint32_t port) {
  std::lock_guard lock(mutex_);
  if (port < base_ || port >= next_) return;
  free_.insert(port);
}

}  // namespace boxhaven
