// Vsock between host and machine over Unix stream sockets in the machine's run folder: the guest
// listens on port P at "g<P>", the host at "h<P>"; a port nobody listens on refuses connections.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "BoxhavenExtras/UniqueFd.h"
#include "Boxhaven/Machines/VsockListener.h"

namespace boxhaven::hybridvsock {

/// The socket file of a guest port ("g<port>") or host port ("h<port>") in `folder`.
std::filesystem::path guestSocket(const std::filesystem::path& folder, std::uint32_t port);
std::filesystem::path hostSocket(const std::filesystem::path& folder, std::uint32_t port);

/// Connects to a guest port. Throws std::system_error naming the socket; a port with no listener
/// (no socket file, or a stale one) gives ECONNREFUSED.
UniqueFd dialGuest(const std::filesystem::path& folder, std::uint32_t port);

/// Listens on a host port, replacing a stale socket file. Throws std::system_error (a path too
/// long for a Unix socket gives ENAMETOOLONG).
std::shared_ptr<VsockListener> listenHost(const std::filesystem::path& folder, std::uint32_t port);

}  // namespace boxhaven::hybridvsock
