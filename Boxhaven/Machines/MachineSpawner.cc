#include "Boxhaven/Machines/MachineSpawner.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

namespace boxhaven {

namespace {
constexpr std::size_t kChildStackSize = std::size_t{256} << 10;
}  // namespace

MachineSpawner::Stack::Stack(std::size_t size) : size_(size) {
  base_ =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base_ == MAP_FAILED) {
    base_ = nullptr;
    throw std::system_error(errno, std::generic_category(), "mmap(machine start stack)");
  }
}

MachineSpawner::Stack::Stack(Stack&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MachineSpawner::Stack& MachineSpawner::Stack::operator=(Stack&& other) noexcept {
  if (this != &other) {
    if (base_) ::munmap(base_, size_);
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MachineSpawner::Stack::~Stack() {
  if (base_) ::munmap(base_, size_);
}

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
  // Children start with this thread's signal mask: with every signal blocked, no handler of the
  // helper can run on a child's stack before it has reset them (see runLaunchedChild).
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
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
  child.stack = Stack(kChildStackSize);
  auto* arguments = new (child.stack.base()) LaunchArguments{&plan, goRead, goWrite, errorWrite};
  // The stack grows down from the top; the arguments sit at the bottom, far below.
  void* top = static_cast<char*>(child.stack.base()) + child.stack.size();
  int error = 0;
  bool done = false;
  {
    std::unique_lock lock(mutex_);
    job_ = [&] {
      int pidfd = -1;
      constexpr int kFlags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS |
                             CLONE_NEWIPC | CLONE_VM | CLONE_PIDFD;
      const int pid = ::clone(launchedChildMain, top, kFlags, arguments, &pidfd, nullptr, nullptr);
      std::lock_guard inner(mutex_);
      if (pid < 0) {
        error = errno;
      } else {
        child.pid = pid;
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
