// An optional structured logger. Runtime code takes a `Logger*` that may be null: with no logger
// nothing is logged. The texts of log messages are part of the behaviour and tests check them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boxhaven {

/// Receives log messages with their level and key-value metadata. Implementations must be safe to
/// call from several threads at once.
class Logger {
 public:
  /// Severity, lowest first.
  enum class Level { trace, debug, info, notice, warning, error, critical };
  /// Key-value pairs attached to one message, in the order given.
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  virtual ~Logger() = default;

  /// The lowest level this logger wants; the helpers below drop anything lower without
  /// formatting it.
  virtual Level logLevel() const noexcept { return Level::info; }

  /// Records one message. Must not throw.
  virtual void log(Level level, std::string_view message, const Metadata& metadata) noexcept = 0;

  bool wants(Level level) const noexcept { return level >= logLevel(); }

  void trace(std::string_view message, const Metadata& metadata = {}) noexcept {
    logIfWanted(Level::trace, message, metadata);
  }
  void debug(std::string_view message, const Metadata& metadata = {}) noexcept {
    logIfWanted(Level::debug, message, metadata);
  }
  void info(std::string_view message, const Metadata& metadata = {}) noexcept {
    logIfWanted(Level::info, message, metadata);
  }
  void notice(std::string_view message, const Metadata& metadata = {}) noexcept {
    logIfWanted(Level::notice, message, metadata);
  }
  void warning(std::string_view message, const Metadata& metadata = {}) noexcept {
    logIfWanted(Level::warning, message, metadata);
  }
  void error(std::string_view message, const Metadata& metadata = {}) noexcept {
    logIfWanted(Level::error, message, metadata);
  }
  void critical(std::string_view message, const Metadata& metadata = {}) noexcept {
    logIfWanted(Level::critical, message, metadata);
  }

 private:
  void logIfWanted(Level level, std::string_view message, const Metadata& metadata) noexcept {
    if (wants(level)) log(level, message, metadata);
  }
};

/// A logger that hands every message at or above its level to a function. The function must be
/// thread-safe itself; whatever it throws is swallowed, so logging never changes an outcome.
class SinkLogger : public Logger {
 public:
  using Sink = std::function<void(Level, std::string_view message, const Metadata& metadata)>;

  SinkLogger(Level level, Sink sink) : level_(level), sink_(std::move(sink)) {}

  Level logLevel() const noexcept override { return level_; }
  void log(Level level, std::string_view message, const Metadata& metadata) noexcept override;

 private:
  const Level level_;
  const Sink sink_;
};

/// The level's lower-case name ("trace", "debug", ..., "critical").
constexpr std::string_view levelName(Logger::Level level) noexcept {
  switch (level) {
    case Logger::Level::trace:
      return "trace";
    case Logger::Level::debug:
      return "debug";
    case Logger::Level::info:
      return "info";
    case Logger::Level::notice:
      return "notice";
    case Logger::Level::warning:
      return "warning";
    case Logger::Level::error:
      return "error";
    case Logger::Level::critical:
      return "critical";
  }
  return "info";
}

}  // namespace boxhaven
