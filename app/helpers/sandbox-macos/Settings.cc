#include "app/helpers/sandbox-macos/Settings.h"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace corvex {

namespace {

// A whole positive decimal, or nothing.
std::optional<std::uint64_t> positiveFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(*c - '0');
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings settings;
  // Capped, so that no arithmetic on the durations overflows.
  constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 32;
  auto seconds = [&](const char* name) -> std::optional<std::chrono::seconds> {
    const auto value = positiveFromEnvironment(name);
    if (!value || *value > kMaxSeconds) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(*value));
  };
  if (auto v = seconds("CORVEX_KERNEL_STALL_SECONDS")) settings.kernel.stallTimeout = *v;
  if (auto v = seconds("CORVEX_KERNEL_TIME_LIMIT_SECONDS")) settings.kernel.timeLimit = *v;
  if (auto v = positiveFromEnvironment("CORVEX_KERNEL_MAX_BYTES")) settings.kernel.maxBytes = *v;
  if (auto v = seconds("CORVEX_REGISTRY_STALL_SECONDS")) settings.transfers.stallTimeout = *v;
  if (auto v = positiveFromEnvironment("CORVEX_DESCRIPTOR_MAX_BYTES")) {
    settings.transfers.maxDescriptorSize = static_cast<std::int64_t>(*v);
  }
  if (auto v = positiveFromEnvironment("CORVEX_STORE_RESERVE_BYTES")) {
    settings.transfers.freeSpaceReserve = *v;
  }
  return settings;
}

}  // namespace corvex
