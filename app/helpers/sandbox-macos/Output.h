// The one writer of stdout lines.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>

#include "app/helpers/sandbox-macos/JSON.h"

namespace corvex {

/// Writes whole JSON lines to one file descriptor. Each line is serialised first and then written
/// with `lock_` held and nothing else, so lines from any thread are never split or interleaved.
/// Callable from any thread.
class Output {
 public:
  /// Called once, outside the lock, the first time a write fails for good (the reader has gone).
  using FailureHandler = std::function<void(const std::system_error&)>;

  explicit Output(int fd = 1) : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void setFailureHandler(FailureHandler handler);

  /// Serialises `value` and writes it followed by one line feed. A value that cannot be
  /// serialised is dropped silently.
  void writeLine(const JSON& value);

  /// Writes `result` with "id" = id and "ok" = true (overwriting keys of those names).
  void reply(std::int64_t id, JSON::Object result = {});

  /// Writes {"id": id, "ok": false, "error": message}.
  void fail(std::int64_t id, std::string_view message);

  /// Writes {"ok": false, "error": message}: the line for input that has no usable id.
  void failWithoutId(std::string_view message);

 private:
  std::mutex lock_;  // held only while the bytes of one line are written
  const int fd_;
  std::once_flag failureOnce_;
  FailureHandler onFailure_;  // set before the first line is written
};

}  // namespace corvex
