#include "BoxhavenExtras/Logger.h"

#include <array>

namespace boxhaven {

void Logger::log(Level level, std::string_view message, const Metadata& metadata) const noexcept {
  if (!enabled(level)) return;
  try {
    sink_(level, message, metadata);
  } catch (...) {
  }
}

std::string_view levelName(Logger::Level level) noexcept {
  static constexpr std::array<std::string_view, 7> kNames = {
      "trace", "debug", "info", "notice", "warning", "error", "critical"};
  auto index = static_cast<std::size_t>(level);
  return index < kNames.size() ? kNames[index] : kNames[0];
}

}  // namespace boxhaven
