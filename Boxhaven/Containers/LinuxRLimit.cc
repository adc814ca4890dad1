#include "Boxhaven/Containers/LinuxRLimit.h"

#include <string>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {
namespace {

using Kind = LinuxRLimit::Kind;

constexpr std::array<std::pair<Kind, std::string_view>, 16> kNames{{
    {Kind::addressSpace, "RLIMIT_AS"},
    {Kind::coreFileSize, "RLIMIT_CORE"},
    {Kind::cpuTime, "RLIMIT_CPU"},
    {Kind::dataSize, "RLIMIT_DATA"},
    {Kind::fileSize, "RLIMIT_FSIZE"},
    {Kind::locks, "RLIMIT_LOCKS"},
    {Kind::lockedMemory, "RLIMIT_MEMLOCK"},
    {Kind::messageQueue, "RLIMIT_MSGQUEUE"},
    {Kind::nice, "RLIMIT_NICE"},
    {Kind::openFiles, "RLIMIT_NOFILE"},
    {Kind::numberOfProcesses, "RLIMIT_NPROC"},
    {Kind::residentSetSize, "RLIMIT_RSS"},
    {Kind::realtimePriority, "RLIMIT_RTPRIO"},
    {Kind::realtimeTimeout, "RLIMIT_RTTIME"},
    {Kind::signalsPending, "RLIMIT_SIGPENDING"},
    {Kind::stackSize, "RLIMIT_STACK"},
}};

}  // namespace

std::string_view LinuxRLimit::kindName(Kind kind) noexcept {
  return kNames[static_cast<std::size_t>(kind)].second;
}

LinuxRLimit::Kind LinuxRLimit::kindFromName(std::string_view name) {
  for (const auto& [kind, text] : kNames) {
    if (text == name) return kind;
  }
  throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                      "invalid rlimit kind: '" + std::string(name) + "'");
}

const std::array<LinuxRLimit::Kind, 16>& LinuxRLimit::allKinds() noexcept {
  static constexpr std::array<Kind, 16> kinds = [] {
    std::array<Kind, 16> out{};
    for (std::size_t i = 0; i < kNames.size(); ++i) out[i] = kNames[i].first;
    return out;
  }();
  return kinds;
}

}  // namespace boxhaven
