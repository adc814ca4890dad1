// The one writer of stdout lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/helpers/sandbox-macos/JSON.h"

namespace corvex {

/// Writes whole JSON lines to one file descriptor. Each line is serialised first and then written
/// with `lock_` held and nothing else, so lines from any thread are never split or interleaved.
/// Callable from any thread.
///
/// A line is either written by the calling thread, which waits while the reader is slow (request
/// threads and output relays: their number is bounded, and waiting is their backpressure), or
/// queued for the Output's own writer thread (the request loop's thread, which must go on reading
/// whatever the reader of stdout does).
class Output {
 public:
  /// Called once, outside the lock, the first time a write fails for good (the reader has gone).
  /// Every later line is dropped.
  using FailureHandler = std::function<void(const std::system_error&)>;

  /// How a line reaches the descriptor.
  enum class Delivery {
    wait,   // written before the call returns (or given up, see close())
    queue,  // handed to the writer thread; the call returns at once
  };

  explicit Output(int fd = 1) : fd_(fd) {}
  /// Writes what is queued while the reader takes it (dropping it once the reader stops), then
  /// ends the writer thread.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void setFailureHandler(FailureHandler handler);

  /// Serialises `value` and writes it followed by one line feed. A value that cannot be
  /// serialised is dropped silently.
  void writeLine(const JSON& value, Delivery delivery = Delivery::wait);

  /// Writes `line`, the serialised form of one JSON value followed by one line feed, as
  /// writeLine does: for callers that build the bytes of a hot line themselves.
  void writeSerialized(std::string line, Delivery delivery = Delivery::wait);

  /// Writes `result` with "id" = id and "ok" = true (overwriting keys of those names).
  void reply(std::int64_t id, JSON::Object result = {}, Delivery delivery = Delivery::wait);

  /// Writes {"id": id, "ok": false, "error": message}.
  void fail(std::int64_t id, std::string_view message, Delivery delivery = Delivery::wait);

  /// Writes {"ok": false, "error": message}: the line for input that has no usable id.
  void failWithoutId(std::string_view message, Delivery delivery = Delivery::wait);

  /// The process is about to end: from now on a write that moves no byte for `stallLimit` is
  /// given up, and so is every line after it (they are dropped, as for requests cut off at exit).
  void close(std::chrono::milliseconds stallLimit);

  /// Waits until every queued line is written or dropped.
  void drain();

 private:
  void writeDocument(const std::string& document);
  void writeQueued();
  void failed(const std::system_error& error);

  std::mutex lock_;  // held only while the bytes of one line are written
  const int fd_;
  std::once_flag failureOnce_;
  FailureHandler onFailure_;  // set before the first line is written

  std::atomic<bool> closing_{false};
  std::atomic<std::int64_t> closingStallMs_{0};  // set before closing_
  std::atomic<bool> abandoned_{false};           // a write failed or was given up: drop every line

  std::mutex queueLock_;
  std::condition_variable queueChanged_;
  std::deque<std::string> queue_;  // guarded by queueLock_: documents for the writer thread
  bool writing_ = false;           // guarded by queueLock_: the writer holds a taken document
  bool stopping_ = false;          // guarded by queueLock_: the destructor wants the thread gone
  std::thread writer_;             // started with the first queued line; guarded by queueLock_
};

}  // namespace corvex
