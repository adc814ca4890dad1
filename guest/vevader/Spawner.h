// A thread that lives inside one container's cgroup and PID namespace and clones the container's
// further processes there.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace boxhaven::vevader {

/// Runs jobs on one thread of its own, placed by `enter` when it starts: a process cloned there is
/// born in that thread's cgroup and PID namespace, with no move afterwards.
class Spawner {
 public:
  // Starts the thread; `enter` runs on it first and says whether it could be placed.
  explicit Spawner(std::function<bool()> enter) {
    thread_ = std::thread([this, enter = std::move(enter)] {
      const bool placed = enter();
      {
        std::lock_guard lock(mutex_);
        placed_ = placed;
        ready_ = true;
      }
      changed_.notify_all();
      std::unique_lock lock(mutex_);
      for (;;) {
        changed_.wait(lock, [&] { return stopping_ || job_; });
        if (stopping_) return;
        auto job = std::move(job_);
        job_ = nullptr;
        lock.unlock();
        job();
        lock.lock();
        finished_ = true;
        changed_.notify_all();
      }
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
  }
  ~Spawner() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool placed() const { return placed_; }
  // Runs `job` on the thread and waits for it; one job at a time.
  void run(std::function<void()> job) {
    std::lock_guard serial(serial_);
    std::unique_lock lock(mutex_);
    finished_ = false;
    job_ = std::move(job);
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_; });
  }

 private:
  std::mutex serial_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;  // guarded by mutex_
  bool ready_ = false;         // guarded by mutex_
  bool placed_ = false;        // guarded by mutex_ until ready_, then constant
  bool finished_ = false;      // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  std::thread thread_;
};

}  // namespace boxhaven::vevader
