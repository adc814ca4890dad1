// The operating system and architecture a kernel or image is built for.
#pragma once

#include <string>
#include <string_view>

#include "BoxhavenOCI/Types.h"

namespace boxhaven {

/// An (os, architecture) pair. Encoded as {"os": <raw>, "architecture": <raw>}.
struct SystemPlatform {
  enum class OS { linux, darwin };
  enum class Architecture { arm64, amd64 };

  OS os = OS::linux;
  Architecture architecture = Architecture::arm64;

  static const SystemPlatform linuxArm;
  static const SystemPlatform linuxAmd;
  /// The host's native Linux platform (linux/arm64 on arm64 hosts, linux/amd64 on x86_64).
  static SystemPlatform native() noexcept;

  /// The OCI platform record with these raw values and no variant.
  oci::Platform ociPlatform() const;
  /// "linux/arm64" and so on.
  std::string description() const;

  friend bool operator==(const SystemPlatform&, const SystemPlatform&) = default;
};

/// The raw values "linux", "darwin", "arm64", "amd64".
std::string_view rawValue(SystemPlatform::OS os) noexcept;
std::string_view rawValue(SystemPlatform::Architecture architecture) noexcept;

}  // namespace boxhaven
