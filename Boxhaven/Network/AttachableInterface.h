// An interface whose link the local machine backend can attach to a machine.
#pragma once

#include <memory>
#include <string>

#include "Boxhaven/Network/Interface.h"

namespace boxhaven {

/// A link attached to one machine. Destroying it removes the host side of the link (and with it
/// the machine's end); it never throws.
class AttachedLink {
 public:
  virtual ~AttachedLink() = default;
  /// The name of the host side of the link, for logs and clean-up checks.
  virtual std::string hostName() const = 0;
};

/// An `Interface` whose device can be attached to a machine of the local machine backend: the
/// counterpart of a virtual network device in a real VM. The machine backend accepts only
/// interfaces of this kind.
class AttachableInterface : public Interface {
 public:
  /// Creates the machine's link and moves its guest end into the network namespace open at
  /// `netnsFd`, named `guestName` (eth0, eth1, … in interface order), with `macAddress()` when
  /// set, left down and without addresses: the guest agent configures it. Throws
  /// `std::system_error` for a failed netlink call and `BoxhavenError` for a network that is gone.
  virtual std::unique_ptr<AttachedLink> attach(int netnsFd, const std::string& guestName) const = 0;
};

}  // namespace boxhaven
