// A value that is read and written only under a first-come, first-served lock.
#pragma once

#include <stop_token>
#include <type_traits>
#include <utility>

#include "BoxhavenExtras/AsyncLock.h"

namespace boxhaven {

/// Owns a value of type T and lets one caller at a time read and change it, waiters being served
/// in arrival order (see AsyncLock). Thread-safe.
template <typename T>
class AsyncMutex {
 public:
  explicit AsyncMutex(T value = T()) : value_(std::move(value)) {}

  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits for the lock, runs `body` with the value (T&) and returns the body's result by value,
  /// so no reference into the guarded value escapes. The lock is released whether the body
  /// returns or throws; its exception propagates. Throws BoxhavenError code `cancelled` if `stop`
  /// is requested while waiting (the body then does not run).
  template <typename Body>
  auto withLock(std::stop_token stop, Body&& body) -> std::decay_t<std::invoke_result_t<Body, T&>> {
    return lock_.withLock(std::move(stop), [&]() -> std::decay_t<std::invoke_result_t<Body, T&>> {
      return std::forward<Body>(body)(value_);
    });
  }
  template <typename Body>
  auto withLock(Body&& body) -> std::decay_t<std::invoke_result_t<Body, T&>> {
    return withLock(std::stop_token(), std::forward<Body>(body));
  }

 private:
  AsyncLock lock_;
  T value_;  // guarded by lock_
};

}  // namespace boxhaven
