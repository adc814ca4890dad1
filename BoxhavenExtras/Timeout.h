// Bounding an operation's run time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace boxhaven {

/// Runs operations under a time limit.
class Timeout {
 public:
  /// Runs `operation(std::stop_token)` on the calling thread while a timer runs alongside on a
  /// clock that keeps counting while the host is suspended. Whichever finishes first decides:
  /// - the operation first: its result is returned, or its exception propagates unchanged;
  /// - the timer first: stop is requested on the operation's token, run() waits for the operation
  ///   to return (so it must watch its token), then throws BoxhavenError code `cancelled` with the
  ///   message "timed out after <duration>" (for example "timed out after 1s"); whatever the
  ///   operation threw after the stop request becomes the error's cause, and a value it returned
  ///   is dropped.
  /// A stop requested on `stop` (the caller's own cancellation) is passed on to the operation's
  /// token; the operation's outcome then decides.
  template <typename Operation>
  static auto run(std::chrono::nanoseconds duration, Operation&& operation,
                  std::stop_token stop = {});

  /// The same with a whole number of seconds.
  template <typename Operation>
  static auto run(std::uint32_t seconds, Operation&& operation, std::stop_token stop = {}) {
    return run(std::chrono::nanoseconds(std::chrono::seconds(seconds)),
               std::forward<Operation>(operation), std::move(stop));
  }

 private:
  // The timer half: a thread that requests stop on `source` once `duration` has passed, unless
  // finish() comes first.
  class Timer {
   public:
    Timer(std::chrono::nanoseconds duration, std::stop_source source);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    /// Stops the timer (waiting for its thread) and tells whether it fired first.
    bool finish() noexcept;

   private:
    void runTimer(std::chrono::nanoseconds duration);

    std::stop_source source_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;  // guarded by mutex_
    bool fired_ = false;     // guarded by mutex_
    std::thread thread_;
  };

  [[noreturn]] static void throwTimedOut(std::chrono::nanoseconds duration,
                                         std::exception_ptr cause);
};

template <typename Operation>
auto Timeout::run(std::chrono::nanoseconds duration, Operation&& operation, std::stop_token stop) {
  using Result = std::decay_t<std::invoke_result_t<Operation, std::stop_token>>;
  std::stop_source source;
  std::stop_callback forwardStop(stop, [&source] { source.request_stop(); });
  Timer timer(duration, source);
  std::exception_ptr error;
  if constexpr (std::is_void_v<Result>) {
    try {
      std::forward<Operation>(operation)(source.get_token());
    } catch (...) {
      error = std::current_exception();
    }
    if (timer.finish()) throwTimedOut(duration, error);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(std::forward<Operation>(operation)(source.get_token()));
    } catch (...) {
      error = std::current_exception();
    }
    if (timer.finish()) throwTimedOut(duration, error);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace boxhaven
