// The live byte relays of one listener, each forgotten when it completes.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoxhavenExtras/BidirectionalRelay.h"
#include "BoxhavenExtras/Logger.h"

namespace boxhaven {

/// The live relays of one listener, by key. A relay that completes is removed (and its thread
/// joined) by a reaper thread that runs while at least one relay was added and `stopAll` has not
/// been called. Thread-safe.
class RelaySet {
 public:
  RelaySet() = default;
  /// Stops everything.
  ~RelaySet();
  RelaySet(const RelaySet&) = delete;
  RelaySet& operator=(const RelaySet&) = delete;

  /// Relays between `fd1` and `fd2` (both owned from now on) under `key`. Throws what starting the
  /// relay throws (the descriptors are closed then), and std::system_error ECANCELED after stopAll.
  void add(const std::string& key, int fd1, int fd2, Logger* log = nullptr);
  /// Stops every live relay and the reaper; later adds fail. Never throws.
  void stopAll() noexcept;
  /// The relays not yet completed or reaped.
  std::size_t size() const;

 private:
  void reap();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<BidirectionalRelay>> active_;  // guarded by mutex_
  std::vector<std::string> completed_;                                // guarded by mutex_
  bool stopped_ = false;                                              // guarded by mutex_
  std::thread reaper_;  // started by the first add, joined by stopAll
};

}  // namespace boxhaven
