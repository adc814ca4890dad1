// The one place that collects exit statuses: the agent is PID 1 of its machine, so every orphan
// of the machine ends up as its child. A single thread waits for any child; statuses of the
// processes the agent runs on request are kept by pid until they are claimed, every other child is
// reaped and forgotten.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace boxhaven::vevader {

/// How a process ended: `exitCode` is its exit status, or 128 + the signal that killed it.
struct ExitRecord {
  int exitCode = 0;
  std::chrono::system_clock::time_point exitedAt;
};

class Reaper {
 public:
  /// Starts the reaping thread. The reaper lives as long as the process: the thread may block in
  /// the kernel for as long as children run, so it is never joined.
  Reaper();
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  /// Runs `spawn` (which returns the new child's pid, or a negative value when nothing was
  /// started) with registration held, so that the child's status is recorded even if it exits at
  /// once. Returns what `spawn` returned.
  pid_t spawnWatched(const std::function<pid_t()>& spawn);
  /// The status of a watched pid, waiting until it exited, at most until `deadline`; none when it
  /// has not exited by then.
  std::optional<ExitRecord> wait(pid_t pid, std::chrono::steady_clock::time_point deadline);
  /// The status of a watched pid if it has exited.
  std::optional<ExitRecord> poll(pid_t pid);
  /// Whether `pid` is watched (spawned here and not forgotten).
  bool watched(pid_t pid);
  /// Stops watching `pid`; its status, if still to come, will be discarded.
  void forget(pid_t pid);

 private:
  void run();

  struct Entry {
    std::optional<ExitRecord> exit;
  };
  std::mutex mutex_;
  std::condition_variable changed_;      // a status arrived, or a child was spawned
  std::map<pid_t, Entry> watched_;       // guarded by mutex_
  std::thread thread_;
};

}  // namespace boxhaven::vevader
