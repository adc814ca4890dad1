// The agent's end of the Unix sockets the host relays across the machine boundary.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "guest/vevader/Transport.h"

namespace boxhaven::vevader {

struct SocketRelay;

/// The live socket relays, by id. Thread-safe.
class SocketRelays {
 public:
  enum class Action { into, outOf };

  explicit SocketRelays(const Transport& transport);
  /// Stops every relay.
  ~SocketRelays();
  SocketRelays(const SocketRelays&) = delete;
  SocketRelays& operator=(const SocketRelays&) = delete;

  /// Starts relay `id`.
  /// - into: serves a Unix socket at `guestPath` (made with `permissions` when given, its folders
  ///   made when missing) and joins each connection to it to a new connection to host port `port`.
  /// - outOf: listens on guest port `port` and joins each connection to a new connection to the
  ///   Unix socket at `guestPath`, found again for every connection.
  /// A path inside a container root is resolved without leaving that root. Throws BoxhavenError
  /// `invalidArgument` for a bad id, path or permissions, `exists` "socket relay <id> already
  /// exists", and std::system_error for failed calls.
  void start(const std::string& id, Action action, std::uint32_t port, const std::string& guestPath,
             std::optional<std::uint32_t> permissions);
  /// Ends relay `id`, its live connections and its listener, and removes the socket it served.
  /// Throws BoxhavenError `notFound` "socket relay <id> not found".
  void stop(const std::string& id);
  /// Live relays (for tests).
  std::size_t size() const;

 private:
  const Transport& transport_;
  mutable std::mutex mutex_;  // guards relays_; never held while a relay stops
  std::map<std::string, std::unique_ptr<SocketRelay>> relays_;
};

}  // namespace boxhaven::vevader
