// The cgroup v2 device allow-list program, checked on this host's unified hierarchy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Boxhaven/Machines/MachineCgroup.h"
#include "Boxhaven/Machines/MachineDeviceFilter.h"

namespace boxhaven {
namespace {
namespace fs = std::filesystem;

// Opens `path` with `flags` from a child moved into `cgroup`; returns the child's errno (0: open
// succeeded).
int openFromCgroup(const fs::path& cgroup, const char* path, int flags) {
  const std::string pid = std::to_string(::getpid());
  const pid_t child = ::fork();
  if (child == 0) {
    const int procs = ::open((cgroup / "cgroup.procs").c_str(), O_WRONLY);
    if (procs < 0 || ::write(procs, "0", 1) != 1) _exit(255);
    const int fd = ::open(path, flags | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

TEST(DeviceFilterTest, AllowsListedDevicesAndAccessOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create cgroups and load programs";
  fs::path unified;
  for (const auto& hierarchy : CgroupLayout::host().hierarchies) {
    if (hierarchy.unified) unified = hierarchy.mountPoint;
  }
  if (unified.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy on this host";
  const fs::path cgroup = unified / ("bxm-filter-" + std::to_string(::getpid()));
  ASSERT_TRUE(fs::create_directory(cgroup));
  try {
    // /dev/null readable and writable, /dev/zero read-only, /dev/full not listed.
    attachDeviceFilter(cgroup, {{'c', 1, 3, true}, {'c', 1, 5, false}, {'b', 7, -1, false}});
  } catch (const std::system_error& error) {
    fs::remove(cgroup);
    if (error.code().value() == EPERM) GTEST_SKIP() << "no privilege to load device programs";
    FAIL() << error.what();
  }
  EXPECT_EQ(openFromCgroup(cgroup, "/dev/null", O_RDWR), 0);
  EXPECT_EQ(openFromCgroup(cgroup, "/dev/zero", O_RDONLY), 0);
  EXPECT_EQ(openFromCgroup(cgroup, "/dev/zero", O_WRONLY), EPERM);
  EXPECT_EQ(openFromCgroup(cgroup, "/dev/full", O_RDONLY), EPERM);
  EXPECT_EQ(openFromCgroup(cgroup, "/dev/urandom", O_RDONLY), EPERM);
  if (fs::exists("/dev/loop0")) {
    EXPECT_EQ(openFromCgroup(cgroup, "/dev/loop0", O_RDONLY), 0) << "any minor of major 7";
    EXPECT_EQ(openFromCgroup(cgroup, "/dev/loop0", O_RDWR), EPERM);
  }
  EXPECT_TRUE(MachineCgroup::remove({cgroup}));
  EXPECT_FALSE(fs::exists(cgroup));
}

}  // namespace
}  // namespace boxhaven
