// Agents that can relay Unix sockets across the machine boundary.
#pragma once

#include <cstdint>

#include "Boxhaven/Containers/UnixSocketConfiguration.h"

namespace boxhaven {

/// Implemented by agents that relay sockets; callers check for it with dynamic_cast and otherwise
/// fail with "VirtualMachineAgent does not support relaySocket surface".
class SocketRelayAgent {
 public:
  virtual ~SocketRelayAgent() = default;
  /// Starts relaying `configuration` over host vsock port `port`.
  virtual void relaySocket(std::uint32_t port, const UnixSocketConfiguration& configuration) = 0;
  /// Stops the relay named by the configuration's id.
  virtual void stopSocketRelay(const UnixSocketConfiguration& configuration) = 0;
};

}  // namespace boxhaven
