// The host end of one Unix socket relayed across the machine boundary: a host socket that the
// container reaches (into), or a container socket that appears on the host (outOf).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Boxhaven/Containers/UnixSocketConfiguration.h"
#include "Boxhaven/Machines/UniqueFd.h"
#include "Boxhaven/Machines/VirtualMachine.h"
#include "Boxhaven/Machines/VsockListener.h"
#include "BoxhavenExtras/Logger.h"
#include "BoxhavenExtras/RelaySet.h"

namespace boxhaven {

/// One relayed socket, with the configuration as the guest sees it.
/// - into: listens on host vsock `port`; each connection the guest makes to it is joined to a new
///   connection to the host socket `source`.
/// - outOf: listens on a host Unix socket at `destination`; each connection to it is joined to a
///   new connection to guest vsock `port`.
/// Started once and stopped once. Thread-safe.
class UnixSocketRelay {
 public:
  UnixSocketRelay(std::uint32_t port, UnixSocketConfiguration configuration,
                  std::shared_ptr<VirtualMachineInstance> vm, std::shared_ptr<Logger> log);
  /// A relay that was started and never stopped is stopped here, errors ignored.
  ~UnixSocketRelay();
  UnixSocketRelay(const UnixSocketRelay&) = delete;
  UnixSocketRelay& operator=(const UnixSocketRelay&) = delete;

  std::uint32_t port() const noexcept { return port_; }
  const UnixSocketConfiguration& configuration() const noexcept { return configuration_; }

  /// Listens by direction and starts the accept loop. Throws what listening and binding throw.
  void start();
  /// Ends the accept loop and every live connection, then removes the host socket file (outOf)
  /// or stops listening on the port (into). Throws BoxhavenError `invalidState` "failed to stop
  /// socket relay: relay has not been started", and what removing the file throws.
  void stop();
  /// The connections being relayed now.
  std::size_t activeConnections() const;

 private:
  void setupHostVsockListener();
  void setupHostVsockDial();
  void acceptGuestConnections(std::stop_token stop, std::shared_ptr<VsockListener> listener);
  void acceptHostConnections(std::stop_token stop, int listenFd, int wakeFd);
  void handleGuestVsockConn(UniqueFd vsockConn);
  void handleHostUnixConn(UniqueFd hostConn);
  void join(UniqueFd unixConn, UniqueFd vsockConn);

  const std::uint32_t port_;
  const UnixSocketConfiguration configuration_;
  const std::shared_ptr<VirtualMachineInstance> vm_;
  const std::shared_ptr<Logger> log_;

  mutable std::mutex mutex_;  // guards the fields below; never held while joining the loop
  std::optional<std::jthread> task_;
  std::shared_ptr<VsockListener> listener_;  // into
  UniqueFd hostSocket_;                      // outOf: the listening socket
  UniqueFd wake_;                            // outOf: eventfd that ends the accept loop's poll
  bool stopped_ = false;
  RelaySet activeRelays_;  // locks itself
};

}  // namespace boxhaven
