// A byte relay between two connected stream sockets. Used by the host's socket relays and by the
// guest agent's end of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "BoxhavenExtras/Logger.h"

namespace boxhaven {

/// Joins two connected stream sockets and copies bytes both ways on a thread of its own. A
/// direction ends at end of file (passed on to the other socket as a write shutdown) or at an
/// error; the relay completes when both directions have ended, and then closes both sockets.
/// Thread-safe.
class BidirectionalRelay {
 public:
  /// Takes ownership of both descriptors (closed when the relay completes or is destroyed).
  BidirectionalRelay(int fd1, int fd2, Logger* log = nullptr);
  /// Stops the relay and waits for its thread.
  ~BidirectionalRelay();
  BidirectionalRelay(const BidirectionalRelay&) = delete;
  BidirectionalRelay& operator=(const BidirectionalRelay&) = delete;

  /// Starts copying; `onCompletion` runs on the relay's thread once both directions have ended
  /// and both sockets are closed, before waitForCompletion returns. Throws std::system_error when the relay cannot be set up;
  /// then the descriptors stay with the relay and are closed by its destructor.
  void start(std::function<void()> onCompletion = {});
  /// Ends both directions at once and returns when the relay's thread has finished. Never throws.
  void stop() noexcept;
  /// Returns when both directions have ended (at once when the relay was never started).
  void waitForCompletion();

  /// The bytes copied from fd1 to fd2 and from fd2 to fd1 so far.
  std::size_t bytesForward() const;
  std::size_t bytesBackward() const;

 private:
  void run();
  void closeSockets() noexcept;

  int fds_[2];
  int wake_ = -1;  // eventfd written by stop()
  Logger* log_;
  std::function<void()> onCompletion_;
  std::thread thread_;
  std::mutex joinMutex_;  // serialises joining thread_
  mutable std::mutex mutex_;
  std::condition_variable completedChanged_;
  bool started_ = false;    // guarded by mutex_
  bool completed_ = false;  // guarded by mutex_
  std::size_t copied_[2] = {0, 0};  // guarded by mutex_
};

}  // namespace boxhaven
