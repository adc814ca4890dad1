// Keeps a machine's clock in step with the host's through its agent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Boxhaven/Agent/Vevader.h"
#include "BoxhavenExtras/Logger.h"

namespace boxhaven {

/// Sends the host's wall clock to the agent once per interval while not paused. Thread-safe.
class TimeSyncer {
 public:
  explicit TimeSyncer(std::shared_ptr<Logger> logger = nullptr) : logger_(std::move(logger)) {}
  ~TimeSyncer() { close(); }
  TimeSyncer(const TimeSyncer&) = delete;
  TimeSyncer& operator=(const TimeSyncer&) = delete;

  /// Starts the loop on `context`; does nothing when it already runs. A failed sync is logged
  /// ("failed to sync time with guest agent: <error>") and the loop goes on.
  void start(std::shared_ptr<Vevader> context, std::chrono::nanoseconds interval);
  void pause();
  void resume();
  /// Ends the loop and closes the agent client it was given. Never throws.
  void close() noexcept;

 private:
  void run(std::chrono::nanoseconds interval);

  const std::shared_ptr<Logger> logger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread task_;                  // guarded by mutex_ (started and joined under it)
  std::shared_ptr<Vevader> context_;  // guarded by mutex_
  bool paused_ = false;               // guarded by mutex_
  bool cancelled_ = false;            // guarded by mutex_
};

}  // namespace boxhaven
