// What the container manager asks of a host network.
#pragma once

#include <memory>
#include <string>

#include "Boxhaven/Network/Interface.h"

namespace boxhaven {

/// A host network that hands out one interface per container ID.
class Network {
 public:
  virtual ~Network() = default;
  /// Allocates an interface (addresses, gateways, MAC) for the container `id`; null when the
  /// network gives none. Throws when the ID holds an allocation already or nothing is free.
  virtual std::shared_ptr<Interface> createInterface(const std::string& id) = 0;
  /// Gives the container's allocation back; an ID without one is no error.
  virtual void releaseInterface(const std::string& id) = 0;
};

}  // namespace boxhaven
