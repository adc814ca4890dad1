// The host check behind probe's "virtualization".
#include "Boxhaven/Machines/LocalMachineBackend.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace boxhaven {
namespace {

TEST(LocalMachineBackendTest, AgreesWithTheHostAndRefusesUnprivilegedUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to compare with an unprivileged child";
  // Checked in a child first: the answer is cached per process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    _exit(LocalMachineBackend::isSupported() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an unprivileged user cannot run machines";

  const bool expected =
      ::access("/dev/loop-control", R_OK | W_OK) == 0 &&
      std::system("unshare --mount --pid --net --uts --ipc --cgroup true >/dev/null 2>&1") == 0 &&
      (::access("/sys/fs/cgroup/memory/memory.limit_in_bytes", R_OK) == 0 ||
       std::system("grep -qw memory /sys/fs/cgroup/cgroup.controllers 2>/dev/null") == 0);
  EXPECT_EQ(LocalMachineBackend::isSupported(), expected);
}

}  // namespace
}  // namespace boxhaven
