#include "Boxhaven/Machines/TimeSyncer.h"

#include <sys/time.h>

#include <cerrno>
#include <system_error>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

void TimeSyncer::start(std::shared_ptr<Vevader> context, std::chrono::nanoseconds interval) {
  std::lock_guard lock(mutex_);
  if (task_.joinable()) return;
  context_ = std::move(context);
  cancelled_ = false;
  task_ = std::thread([this, interval] { run(interval); });
}

void TimeSyncer::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void TimeSyncer::resume() {
  std::lock_guard lock(mutex_);
  paused_ = false;
}

void TimeSyncer::run(std::chrono::nanoseconds interval) {
  std::unique_lock lock(mutex_);
  while (true) {
    const auto until = std::chrono::steady_clock::now() + interval;
    if (wake_.wait_until(lock, until, [&] { return cancelled_; })) return;
    if (paused_) continue;
    auto context = context_;
    lock.unlock();
    try {
      timeval now{};
      if (::gettimeofday(&now, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "gettimeofday");
      }
      context->setTime(now.tv_sec, static_cast<std::int32_t>(now.tv_usec));
    } catch (...) {
      if (logger_) {
        logger_->error("failed to sync time with guest agent: " + describeCurrentError());
      }
    }
    lock.lock();
  }
}

void TimeSyncer::close() noexcept {
  std::thread task;
  std::shared_ptr<Vevader> context;
  {
    std::lock_guard lock(mutex_);
    if (!task_.joinable()) return;
    cancelled_ = true;
    task = std::move(task_);
    context = std::move(context_);
  }
  wake_.notify_all();
  task.join();
  if (context) context->close();
}

}  // namespace boxhaven
