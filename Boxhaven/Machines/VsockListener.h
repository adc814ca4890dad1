// Connections that a machine's guest dials to one host port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>

#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven {

/// Listens on one host port of one machine: each connection the guest makes to the port is handed
/// out by `next`, in arrival order; connections not yet taken wait in the socket's queue. After
/// `finish` the port is closed: connections waiting and later ones are refused. Thread-safe.
class VsockListener {
 public:
  /// Takes a bound, listening socket whose file is `path`; the file is removed by finish().
  VsockListener(std::uint32_t port, UniqueFd socket, std::filesystem::path path);
  ~VsockListener();
  VsockListener(const VsockListener&) = delete;
  VsockListener& operator=(const VsockListener&) = delete;

  std::uint32_t port() const noexcept { return port_; }

  /// Waits for the next connection. Returns none once the listener is finished or `stop` is
  /// requested. Throws std::system_error when accept fails otherwise.
  std::optional<UniqueFd> next(std::stop_token stop = {});

  /// Ends the stream once: stops listening and refuses every connection not taken. Never throws.
  void finish() noexcept;
  bool finished() const;

 private:
  const std::uint32_t port_;
  const std::filesystem::path path_;
  UniqueFd wake_;  // eventfd signalled by finish()
  mutable std::mutex mutex_;
  UniqueFd socket_;        // guarded by mutex_ (closed by finish)
  bool finished_ = false;  // guarded by mutex_
};

}  // namespace boxhaven
