// The one thread that creates every machine's init process.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Boxhaven/Machines/MachineLaunch.h"
#include "Boxhaven/Machines/UniqueFd.h"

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

  struct Child {
    pid_t pid = -1;
    UniqueFd pidfd;
  };

  /// Clones a child in fresh mount, PID, network, UTS and IPC namespaces that runs
  /// runLaunchedChild(plan, goRead, goWrite, errorWrite). The child sends no signal when it exits;
  /// reap it with waitid(P_PIDFD, ..., WEXITED | __WALL). Throws std::system_error("clone").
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
