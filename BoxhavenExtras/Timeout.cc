#include "BoxhavenExtras/Timeout.h"

#include <time.h>

#include <algorithm>
#include <string>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

namespace {

// CLOCK_BOOTTIME keeps counting while the host is suspended; std::steady_clock does not.
std::chrono::nanoseconds bootTime() noexcept {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Waits on the steady clock are re-checked against the boot clock at least this often, so a
// deadline that passes during a suspend is noticed soon after resume.
constexpr std::chrono::milliseconds kRecheck(500);

std::string durationText(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  if (duration % seconds(1) == nanoseconds(0)) {
    return std::to_string(duration_cast<seconds>(duration).count()) + "s";
  }
  if (duration % milliseconds(1) == nanoseconds(0)) {
    return std::to_string(duration_cast<milliseconds>(duration).count()) + "ms";
  }
  return std::to_string(duration.count()) + "ns";
}

}  // namespace

Timeout::Timer::Timer(std::chrono::nanoseconds duration, std::stop_source source)
    : source_(std::move(source)), thread_([this, duration] { runTimer(duration); }) {}

Timeout::Timer::~Timer() { finish(); }

void Timeout::Timer::runTimer(std::chrono::nanoseconds duration) {
  const auto deadline = bootTime() + duration;
  {
    std::unique_lock guard(mutex_);
    while (!finished_) {
      const auto now = bootTime();
      if (now >= deadline) {
        fired_ = true;
        break;
      }
      wake_.wait_for(guard, std::min<std::chrono::nanoseconds>(deadline - now, kRecheck));
    }
    if (!fired_) return;
  }
  // Outside the mutex: stop callbacks run right here and may take locks of their own.
  source_.request_stop();
}

bool Timeout::Timer::finish() noexcept {
  {
    std::lock_guard guard(mutex_);
    finished_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard guard(mutex_);
  return fired_;
}

void Timeout::throwTimedOut(std::chrono::nanoseconds duration, std::exception_ptr cause) {
  throw BoxhavenError(BoxhavenError::Code::cancelled, "timed out after " + durationText(duration),
                      std::move(cause));
}

}  // namespace boxhaven
