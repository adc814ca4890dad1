// A first-come, first-served lock whose waits can be cancelled.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "BoxhavenExtras/Logger.h"

namespace boxhaven {

/// A non-reentrant lock for long critical sections (operations that make calls and wait while
/// holding it). Callers that find it taken wait in a queue and acquire it strictly in arrival
/// order: on release the lock passes straight to the first waiter, so a newcomer cannot overtake
/// the queue. A wait can be cancelled through a std::stop_token. Thread-safe.
class AsyncLock {
 public:
  /// Handed to withLock() bodies to show that the caller holds the lock.
  class Context {
   private:
    Context() = default;
    friend class AsyncLock;
  };

  /// With a logger at debug level or lower, withLock() logs "acquiring lock", "holding lock" and
  /// "releasing lock" at debug level with the caller's metadata.
  explicit AsyncLock(std::shared_ptr<Logger> log = nullptr) noexcept : log_(std::move(log)) {}

  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  /// Waits until the lock is this caller's, then runs `body` (with a Context when it takes one,
  /// else with no argument) and returns its result. The lock is released whether the body returns
  /// or throws; the body's exception propagates unchanged. Throws BoxhavenError code `cancelled`
  /// if `stop` is requested while waiting (the body then does not run). A free lock is taken
  /// without looking at `stop`.
  template <typename Body>
  auto withLock(std::stop_token stop, Body&& body, const Logger::Metadata& logMetadata = {});
  template <typename Body>
  auto withLock(Body&& body) {
    return withLock(std::stop_token(), std::forward<Body>(body));
  }

  /// The lower-level pair behind withLock(). lock() waits as withLock() does and throws the same
  /// cancellation error; unlock() must be called exactly once by the holder.
  void lock(std::stop_token stop = {});
  void unlock() noexcept;

  /// How many callers are waiting right now (for diagnostics and tests).
  std::size_t waiterCount() const;

 private:
  struct Waiter {
    std::condition_variable_any wake;
    bool granted = false;  // guarded by mutex_; set when the lock is handed to this waiter
  };

  bool logging() const noexcept { return log_ && log_->wants(Logger::Level::debug); }

  const std::shared_ptr<Logger> log_;
  mutable std::mutex mutex_;
  bool busy_ = false;         // guarded by mutex_
  std::list<Waiter*> queue_;  // guarded by mutex_; waiters in arrival order
};

template <typename Body>
auto AsyncLock::withLock(std::stop_token stop, Body&& body, const Logger::Metadata& logMetadata) {
  const bool log = logging();
  if (log) log_->log(Logger::Level::debug, "acquiring lock", logMetadata);
  lock(std::move(stop));
  if (log) log_->log(Logger::Level::debug, "holding lock", logMetadata);
  struct Release {
    AsyncLock& lock;
    const Logger::Metadata& metadata;
    bool log;
    ~Release() {
      if (log) lock.log_->log(Logger::Level::debug, "releasing lock", metadata);
      lock.unlock();
    }
  } release{*this, logMetadata, log};
  if constexpr (std::is_invocable_v<Body, const Context&>) {
    return std::forward<Body>(body)(Context());
  } else {
    return std::forward<Body>(body)();
  }
}

}  // namespace boxhaven
