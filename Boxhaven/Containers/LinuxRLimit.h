// A resource limit of a container process.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace boxhaven {

/// One resource limit: a kind with its hard and soft values.
struct LinuxRLimit {
  enum class Kind {
    addressSpace,
    coreFileSize,
    cpuTime,
    dataSize,
    fileSize,
    locks,
    lockedMemory,
    messageQueue,
    nice,
    openFiles,
    numberOfProcesses,
    residentSetSize,
    realtimePriority,
    realtimeTimeout,
    signalsPending,
    stackSize,
  };

  Kind kind;
  std::uint64_t hard = 0;
  std::uint64_t soft = 0;

  LinuxRLimit(Kind k, std::uint64_t hardLimit, std::uint64_t softLimit) : kind(k), hard(hardLimit), soft(softLimit) {}
  /// Both limits set to `limit`.
  LinuxRLimit(Kind k, std::uint64_t limit) : LinuxRLimit(k, limit, limit) {}

  /// The kind's name as printed and as written in runtime specs ("RLIMIT_NOFILE").
  static std::string_view kindName(Kind kind) noexcept;
  /// The kind named `name`; throws `BoxhavenError` invalidArgument "invalid rlimit kind: '<name>'".
  static Kind kindFromName(std::string_view name);
  /// Every kind in declaration order.
  static const std::array<Kind, 16>& allKinds() noexcept;

  friend bool operator==(const LinuxRLimit&, const LinuxRLimit&) = default;
};

}  // namespace boxhaven
