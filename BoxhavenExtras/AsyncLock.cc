#include "BoxhavenExtras/AsyncLock.h"

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

void AsyncLock::lock(std::stop_token stop) {
  std::unique_lock guard(mutex_);
  if (!busy_ && queue_.empty()) {
    busy_ = true;
    return;
  }
  Waiter self;
  auto position = queue_.insert(queue_.end(), &self);
  self.wake.wait(guard, stop, [&] { return self.granted; });
  if (self.granted) return;
  queue_.erase(position);
  throw BoxhavenError(BoxhavenError::Code::cancelled, "cancelled while waiting for the lock");
}

void AsyncLock::unlock() noexcept {
  std::lock_guard guard(mutex_);
  if (queue_.empty()) {
    busy_ = false;
    return;
  }
  // Hand over directly (busy_ stays set) so that nobody can take the lock between this release
  // and the first waiter's wake-up. Notify under the mutex: the waiter lives on its own stack and
  // may leave as soon as it can observe `granted`.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->wake.notify_one();
}

std::size_t AsyncLock::waiterCount() const {
  std::lock_guard guard(mutex_);
  return queue_.size();
}

}  // namespace boxhaven
