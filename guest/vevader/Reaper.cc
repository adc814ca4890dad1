#include "guest/vevader/Reaper.h"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace boxhaven::vevader {

Reaper::Reaper() : thread_([this] { run(); }) {}

Reaper::~Reaper() { thread_.detach(); }

pid_t Reaper::spawnWatched(const std::function<pid_t()>& spawn) {
  pid_t pid;
  {
    std::lock_guard lock(mutex_);
    pid = spawn();
    if (pid > 0) watched_[pid] = Entry{};
  }
  changed_.notify_all();
  return pid;
}

std::optional<ExitRecord> Reaper::wait(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto it = watched_.find(pid);
    if (it == watched_.end()) return std::nullopt;
    if (it->second.exit) return it->second.exit;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      it = watched_.find(pid);
      return it == watched_.end() ? std::nullopt : it->second.exit;
    }
  }
}

std::optional<ExitRecord> Reaper::poll(pid_t pid) {
  std::lock_guard lock(mutex_);
  auto it = watched_.find(pid);
  return it == watched_.end() ? std::nullopt : it->second.exit;
}

bool Reaper::watched(pid_t pid) {
  std::lock_guard lock(mutex_);
  return watched_.count(pid) != 0;
}

void Reaper::forget(pid_t pid) {
  std::lock_guard lock(mutex_);
  watched_.erase(pid);
}

void Reaper::run() {
  for (;;) {
    siginfo_t info{};
    // Nothing else in the agent waits for children, so reaping here never steals a status.
    const int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG);
    if (rc == 0 && info.si_pid != 0) {
      ExitRecord record;
      record.exitedAt = std::chrono::system_clock::now();
      record.exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      {
        std::lock_guard lock(mutex_);
        if (auto it = watched_.find(info.si_pid); it != watched_.end()) it->second.exit = record;
      }
      changed_.notify_all();
      continue;
    }
    if (rc == 0) {
      // Children exist but none has exited: block until one does.
      siginfo_t probe{};
      if (::waitid(P_ALL, 0, &probe, WEXITED | WNOWAIT) == 0) continue;
    }
    // No children at all: sleep until a spawn, or a short period (orphans re-parented to PID 1
    // arrive without notice).
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

}  // namespace boxhaven::vevader
