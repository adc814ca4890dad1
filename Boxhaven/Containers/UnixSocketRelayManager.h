// The socket relays of one container.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Boxhaven/Containers/UnixSocketConfiguration.h"
#include "Boxhaven/Containers/UnixSocketRelay.h"
#include "Boxhaven/Machines/VirtualMachine.h"
#include "BoxhavenExtras/Logger.h"

namespace boxhaven {

/// The relays of one container, by socket id. Operations run one at a time. Thread-safe.
class UnixSocketRelayManager {
 public:
  UnixSocketRelayManager(std::shared_ptr<VirtualMachineInstance> vm, std::shared_ptr<Logger> log = nullptr);

  /// Registers and starts the relay of `socket` on `port`. Throws BoxhavenError `invalidState`
  /// "socket relay <id> already started", and what starting throws (the relay is then dropped).
  void start(std::uint32_t port, const UnixSocketConfiguration& socket);
  /// Stops every registered relay in turn; the first error is rethrown at once and the rest stay
  /// running. Stopped relays stay registered.
  void stopAllRelays();
  /// The relay of socket `id`, or null.
  std::shared_ptr<UnixSocketRelay> relay(const std::string& id) const;

 private:
  const std::shared_ptr<VirtualMachineInstance> vm_;
  const std::shared_ptr<Logger> log_;
  mutable std::mutex mutex_;  // held for the whole of each operation
  std::map<std::string, std::shared_ptr<UnixSocketRelay>> relays_;
};

}  // namespace boxhaven
