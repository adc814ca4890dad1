#include "BoxhavenExtras/RelaySet.h"

#include <cerrno>
#include <system_error>

namespace boxhaven {

RelaySet::~RelaySet() { stopAll(); }

void RelaySet::add(const std::string& key, int fd1, int fd2, Logger* log) {
  auto relay = std::make_unique<BidirectionalRelay>(fd1, fd2, log);
  // Started under the lock, so stopAll never meets a half-started relay; its completion waits
  // for the lock on the relay's own thread.
  std::lock_guard guard(mutex_);
  if (stopped_) throw std::system_error(ECANCELED, std::generic_category(), "relay set stopped");
  if (active_.contains(key)) throw std::system_error(EEXIST, std::generic_category(), "relay " + key);
  if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  relay->start([this, key] {
    {
      std::lock_guard done(mutex_);
      completed_.push_back(key);
    }
    changed_.notify_all();
  });
  active_[key] = std::move(relay);
}

void RelaySet::reap() {
  std::unique_lock guard(mutex_);
  while (true) {
    changed_.wait(guard, [this] { return stopped_ || !completed_.empty(); });
    if (stopped_) return;
    std::vector<std::unique_ptr<BidirectionalRelay>> finished;
    for (const auto& key : completed_) {
      auto it = active_.find(key);
      if (it == active_.end()) continue;
      finished.push_back(std::move(it->second));
      active_.erase(it);
    }
    completed_.clear();
    // Joined outside the lock: a relay's completion takes it.
    guard.unlock();
    finished.clear();
    guard.lock();
  }
}

void RelaySet::stopAll() noexcept {
  std::map<std::string, std::unique_ptr<BidirectionalRelay>> live;
  {
    std::lock_guard guard(mutex_);
    stopped_ = true;
    live = std::move(active_);
    active_.clear();
  }
  changed_.notify_all();
  for (auto& [key, relay] : live) relay->stop();
  live.clear();
  if (reaper_.joinable() && reaper_.get_id() != std::this_thread::get_id()) reaper_.join();
}

std::size_t RelaySet::size() const {
  std::lock_guard guard(mutex_);
  return active_.size();
}

}  // namespace boxhaven
