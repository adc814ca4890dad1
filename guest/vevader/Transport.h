// The agent's side of vsock: AF_VSOCK in a virtual machine, or the hybrid vsock of the local
// machine backend, whose ports are Unix sockets in "<machine dir>/vsock" ("g<port>" for the guest's
// listeners, "h<port>" for the host's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "guest/vevader/UniqueFd.h"

namespace boxhaven::vevader {

/// The port the agent serves its service on.
inline constexpr std::uint32_t kAgentPort = 1024;

class Transport {
 public:
  /// Hybrid vsock in `machineDir` when given, AF_VSOCK otherwise.
  explicit Transport(std::optional<std::string> machineDir) : machineDir_(std::move(machineDir)) {}

  /// The machine folder of the local machine backend, or none in a virtual machine.
  const std::optional<std::string>& machineDir() const noexcept { return machineDir_; }
  bool local() const noexcept { return machineDir_.has_value(); }

  /// A listening stream socket on guest port `port`. Throws std::system_error.
  UniqueFd listen(std::uint32_t port) const;
  /// Forgets guest port `port` once its listening socket is closed: the hybrid vsock socket file
  /// is removed (nothing to do with AF_VSOCK). Never throws.
  void unlisten(std::uint32_t port) const noexcept;
  /// A stream connected to host port `port`; a port nobody listens on throws std::system_error
  /// with ECONNREFUSED, as vsock does.
  UniqueFd dial(std::uint32_t port) const;

 private:
  std::optional<std::string> machineDir_;
};

}  // namespace boxhaven::vevader
