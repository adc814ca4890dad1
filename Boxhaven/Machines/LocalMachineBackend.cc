#include "Boxhaven/Machines/LocalMachineBackend.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boxhaven {

namespace {
constexpr int kCapSysAdmin = 21;

bool hasCapSysAdmin() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return false;
  bool found = false;
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "CapEff:", 7) != 0) continue;
    const unsigned long long caps = std::strtoull(line + 7, nullptr, 16);
    found = (caps >> kCapSysAdmin) & 1;
    break;
  }
  std::fclose(status);
  return found;
}

bool loopControlUsable() {
  const int fd = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Forks a child that tries the unshare the backend will do for every machine.
bool childCanUnshareFromParent() {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Child of a possibly multi-threaded parent: async-signal-safe calls only.
    _exit(::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool checkHost() {
  const bool privileged = ::geteuid() == 0 || hasCapSysAdmin();
  return privileged && loopControlUsable() && childCanUnshareFromParent();
}
}  // namespace

bool LocalMachineBackend::isSupported() noexcept {
  static const bool supported = checkHost();
  return supported;
}

}  // namespace boxhaven
