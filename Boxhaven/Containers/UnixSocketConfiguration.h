// One Unix socket relayed across the machine boundary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace boxhaven {

/// A socket to relay into the container (a host socket that appears inside) or out of it (a
/// container socket that appears on the host).
class UnixSocketConfiguration {
 public:
  enum class Direction { into, outOf };

  /// Gives the relay a new random UUID as its id.
  UnixSocketConfiguration(std::filesystem::path source, std::filesystem::path destination,
                          std::optional<std::uint32_t> permissions = std::nullopt,
                          Direction direction = Direction::into);

  /// Names the relay in the manager, in the guest and in the staging path.
  const std::string& id() const noexcept { return id_; }

  /// For `into`, the host socket that guest connections reach; for `outOf`, the socket path
  /// inside the container.
  std::filesystem::path source;
  /// For `into`, the path inside the container where the socket appears; for `outOf`, the path
  /// on the host.
  std::filesystem::path destination;
  /// Permission bits of the socket the guest creates.
  std::optional<std::uint32_t> permissions;
  Direction direction;

 private:
  std::string id_;
};

/// A new random (version 4) UUID in its lower-case text form.
std::string makeRandomUUID();

}  // namespace boxhaven
