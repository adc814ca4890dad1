// An optional structured logger: seven levels and key-value metadata, written to a caller's sink.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boxhaven {

/// Passes messages at or above its level to a sink. Immutable once built, so one logger may be
/// shared by any number of threads (the sink must be thread-safe itself).
class Logger {
 public:
  enum class Level : std::uint8_t { trace, debug, info, notice, warning, error, critical };
  using Metadata = std::vector<std::pair<std::string, std::string>>;
  using Sink = std::function<void(Level, std::string_view message, const Metadata& metadata)>;

  Logger(Level level, Sink sink) : level_(level), sink_(std::move(sink)) {}

  Level level() const noexcept { return level_; }
  /// Whether a message at `level` would reach the sink.
  bool enabled(Level level) const noexcept { return level >= level_ && sink_ != nullptr; }
  /// Hands the message to the sink when enabled(level). Whatever the sink throws is swallowed:
  /// logging never changes the outcome of the operation that logs.
  void log(Level level, std::string_view message, const Metadata& metadata = {}) const noexcept;

 private:
  Level level_;
  Sink sink_;
};

/// The level's name in lower case ("trace" … "critical").
std::string_view levelName(Logger::Level level) noexcept;

}  // namespace boxhaven
