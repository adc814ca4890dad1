#include "Boxhaven/Machines/MachineSpawner.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace boxhaven {

MachineSpawner::MachineSpawner() : thread_([this] { run(); }) {}

MachineSpawner::~MachineSpawner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void MachineSpawner::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || job_; });
    if (job_) {
      auto job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      wake_.notify_all();
      continue;
    }
    if (stopping_) return;
  }
}

MachineSpawner::Child MachineSpawner::spawn(const LaunchPlan& plan, int goRead, int goWrite,
                                            int errorWrite) {
  std::lock_guard spawnLock(spawnMutex_);
  Child child;
  int error = 0;
  bool done = false;
  {
    std::unique_lock lock(mutex_);
    job_ = [&] {
      int pidfd = -1;
      constexpr unsigned long kFlags =
          CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_PIDFD;
      // A fork-like clone (no new stack): the child runs on a copy of this thread's stack and
      // never returns from here.
      const long pid = ::syscall(SYS_clone, kFlags, nullptr, &pidfd, nullptr, nullptr);
      if (pid == 0) runLaunchedChild(plan, goRead, goWrite, errorWrite);
      std::lock_guard inner(mutex_);
      if (pid < 0) {
        error = errno;
      } else {
        child.pid = static_cast<pid_t>(pid);
        child.pidfd.reset(pidfd);
      }
      done = true;
    };
    wake_.notify_all();
    wake_.wait(lock, [&] { return done; });
  }
  if (child.pid < 0) throw std::system_error(error, std::generic_category(), "clone");
  return child;
}

}  // namespace boxhaven
