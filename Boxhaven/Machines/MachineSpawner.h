// The one thread that creates every machine's init process.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "Boxhaven/Machines/MachineLaunch.h"
#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven {

/// Clones machine inits from one long-lived thread. The parent-death signal of a child fires when
/// the thread that created it ends, so a machine created from a short-lived request thread would
/// die with that request: every clone runs here instead. The thread lives as long as this object,
/// which every machine keeps alive.
class MachineSpawner {
 public:
  MachineSpawner();
  ~MachineSpawner();
  MachineSpawner(const MachineSpawner&) = delete;
  MachineSpawner& operator=(const MachineSpawner&) = delete;

  /// The memory a child runs on until it execs.
  class Stack {
   public:
    Stack() = default;
    explicit Stack(std::size_t size);
    Stack(Stack&& other) noexcept;
    Stack& operator=(Stack&& other) noexcept;
    ~Stack();
    void* base() const noexcept { return base_; }
    std::size_t size() const noexcept { return size_; }

   private:
    void* base_ = nullptr;
    std::size_t size_ = 0;
  };

  struct Child {
    pid_t pid = -1;
    UniqueFd pidfd;
    /// Must stay mapped until the child has exec'd or is reaped.
    Stack stack;
  };

  /// Clones a child in fresh mount, PID, network, UTS and IPC namespaces that runs
  /// runLaunchedChild(plan, goRead, goWrite, errorWrite). The child shares this process's memory
  /// until it execs (no page tables are copied, which is most of a fork's cost in a large
  /// process) and runs on a stack of its own; `plan` must stay unchanged until then. The child
  /// sends no signal when it exits; reap it with waitid(P_PIDFD, ..., WEXITED | __WALL). Throws
  /// std::system_error("clone").
  Child spawn(const LaunchPlan& plan, int goRead, int goWrite, int errorWrite);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> job_;  // guarded by mutex_
  bool stopping_ = false;      // guarded by mutex_
  std::mutex spawnMutex_;      // one spawn at a time
  std::thread thread_;
};

}  // namespace boxhaven
