// Child side of a machine's launch: only async-signal-safe calls, no allocation, no exceptions.
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "Boxhaven/Machines/MachineLaunch.h"

namespace boxhaven {

namespace {
[[noreturn]] void failChild(int errorFd, int step) noexcept {
  const LaunchFailure failure{step, errno};
  [[maybe_unused]] auto n = ::write(errorFd, &failure, sizeof failure);
  ::_exit(127);
}

bool runStep(const LaunchStep& step) noexcept {
  switch (step.kind) {
    case LaunchStep::Kind::mount: {
      const char* source = step.source.empty() ? nullptr : step.source.c_str();
      const char* fstype = step.fstype.empty() ? nullptr : step.fstype.c_str();
      const void* data = step.data.empty() ? nullptr : step.data.c_str();
      return ::mount(source, step.target.c_str(), fstype, step.flags, data) == 0;
    }
    case LaunchStep::Kind::makeFolder:
      return ::mkdir(step.target.c_str(), step.mode) == 0 || errno == EEXIST;
    case LaunchStep::Kind::makeNode:
      return ::mknod(step.target.c_str(), step.mode, step.device) == 0;
    case LaunchStep::Kind::makeFile: {
      const int fd = ::open(step.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, step.mode);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }
    case LaunchStep::Kind::symlink:
      return ::symlink(step.source.c_str(), step.target.c_str()) == 0;
    case LaunchStep::Kind::pivot:
      // Pivoting onto the new root's own mount point leaves the old root stacked beneath it,
      // where one lazy unmount removes it.
      if (::chdir(step.target.c_str()) != 0) return false;
      if (::syscall(SYS_pivot_root, ".", ".") != 0) return false;
      if (::umount2(".", MNT_DETACH) != 0) return false;
      return ::chdir("/") == 0;
  }
  return false;
}
}  // namespace

void runLaunchedChild(const LaunchPlan& plan, int goFd, int goWriteFd, int errorFd) noexcept {
  // The parent is the spawning thread of the backend: when it goes, so does the machine.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(errorFd, LaunchFailure::kDeathSignal);
  ::close(goWriteFd);
  char go = 0;
  ssize_t got;
  do {
    got = ::read(goFd, &go, 1);
  } while (got < 0 && errno == EINTR);
  // End of file: the parent failed (or died before the death signal was armed).
  if (got != 1) ::_exit(126);
  ::close(goFd);
  // The cgroups were attached while we waited: the namespace now roots at the machine's own.
  if (::unshare(CLONE_NEWCGROUP) != 0) failChild(errorFd, LaunchFailure::kCgroupNamespace);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    failChild(errorFd, LaunchFailure::kPrivateRoot);
  }
  if (::sethostname("machine", 7) != 0) failChild(errorFd, LaunchFailure::kHostname);
  ::umask(0);
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    if (!runStep(plan.steps[i])) failChild(errorFd, static_cast<int>(i));
  }
  ::umask(022);
  if (::dup2(plan.nullFd, 0) < 0 || ::dup2(plan.consoleFd, 1) < 0 ||
      ::dup2(plan.consoleFd, 2) < 0) {
    failChild(errorFd, LaunchFailure::kConsole);
  }
  // Nothing of the helper's but the console and the error pipe (closed by the exec itself) may
  // reach the machine's init.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // The helper's signal dispositions and the spawner's blocked mask end here: the agent starts
  // with defaults. Handlers are reset before the mask is lifted, so none of the helper's can run
  // on this stack, which shares the helper's memory.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program.c_str(), const_cast<char* const*>(plan.argv.data()),
           const_cast<char* const*>(plan.envp.data()));
  failChild(errorFd, LaunchFailure::kExec);
}

int launchedChildMain(void* raw) noexcept {
  const auto* arguments = static_cast<const LaunchArguments*>(raw);
  runLaunchedChild(*arguments->plan, arguments->goRead, arguments->goWrite, arguments->errorWrite);
}

}  // namespace boxhaven
