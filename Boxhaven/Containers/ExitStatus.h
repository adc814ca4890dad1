// How a process ended.
#pragma once

#include <chrono>
#include <cstdint>

namespace boxhaven {

/// A process's exit code (128 + signal for a process killed by a signal) and when it exited.
struct ExitStatus {
  std::int32_t exitCode = 0;
  std::chrono::system_clock::time_point exitedAt;

  ExitStatus(std::int32_t code, std::chrono::system_clock::time_point at) : exitCode(code), exitedAt(at) {}
  /// Stamps the current time.
  explicit ExitStatus(std::int32_t code) : ExitStatus(code, std::chrono::system_clock::now()) {}
};

}  // namespace boxhaven
