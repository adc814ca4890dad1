#include "Boxhaven/Containers/UnixSocketRelayManager.h"

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

using Code = BoxhavenError::Code;

UnixSocketRelayManager::UnixSocketRelayManager(std::shared_ptr<VirtualMachineInstance> vm, std::shared_ptr<Logger> log)
    : vm_(std::move(vm)), log_(std::move(log)) {}

void UnixSocketRelayManager::start(std::uint32_t port, const UnixSocketConfiguration& socket) {
  std::lock_guard guard(mutex_);
  if (relays_.contains(socket.id())) {
    throw BoxhavenError(Code::invalidState, "socket relay " + socket.id() + " already started");
  }
  auto relay = std::make_shared<UnixSocketRelay>(port, socket, vm_, log_);
  relays_[socket.id()] = relay;
  try {
    relay->start();
  } catch (...) {
    relays_.erase(socket.id());
    throw;
  }
}

void UnixSocketRelayManager::stopAllRelays() {
  std::lock_guard guard(mutex_);
  for (auto& [id, relay] : relays_) relay->stop();
}

std::shared_ptr<UnixSocketRelay> UnixSocketRelayManager::relay(const std::string& id) const {
  std::lock_guard guard(mutex_);
  auto it = relays_.find(id);
  return it == relays_.end() ? nullptr : it->second;
}

}  // namespace boxhaven
