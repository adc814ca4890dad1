// What a machine must not reach of its host.
#include <net/if.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include "Boxhaven/Machines/LoopDevice.h"
#include "MachineFixture.h"

namespace boxhaven::testing {
namespace {
namespace fs = std::filesystem;

// The answer of the test agent's mknod probe when the node or its read is refused.
bool denied(const std::string& answer) {
  return answer == "mknod error EPERM" || answer == "read error EPERM";
}

std::string deviceArgs(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

TEST_F(MachineTest, HostDevicesStayOutOfReach) {
  const fs::path disk = folder_->path() / "disk.ext4";
  buildImage(disk, {{"/id", "mine"}});
  VMConfiguration configuration;
  configuration.mountsByID["c"] = {Mount::block("ext4", disk.string(), "/")};
  auto machine = create(configuration);
  machine->start();

  // A host disk: whatever holds the host's root.
  struct stat root {};
  ASSERT_EQ(::stat("/", &root), 0);
  EXPECT_TRUE(denied(probe(*machine, "mknod:/dev/hostdisk:b:" + deviceArgs(root.st_dev))))
      << "host block device " << deviceArgs(root.st_dev);

  // A loop device of the host that was not given to this machine.
  const fs::path other = folder_->path() / "other.ext4";
  buildImage(other, {{"/id", "not yours"}});
  auto foreign = LoopDevice::attach(other, true);
  EXPECT_TRUE(denied(probe(*machine, "mknod:/dev/foreign:b:" + deviceArgs(foreign.device()))))
      << foreign.path();

  // Its own disks are readable through their own nodes, and through a new node of the same device.
  const auto held = machine->resources();
  ASSERT_EQ(held.loopDevices.size(), 2u);
  struct stat own {};
  ASSERT_EQ(::stat(held.loopDevices[1].c_str(), &own), 0);
  EXPECT_EQ(probe(*machine, "mknod:/dev/again:b:" + deviceArgs(own.st_rdev)).rfind("read ", 0), 0u);
  EXPECT_EQ(probe(*machine, "mknod:/dev/again:b:" + deviceArgs(own.st_rdev)).find("error"),
            std::string::npos);
  // A character device outside the standard set (the host's memory) is refused as well.
  EXPECT_TRUE(denied(probe(*machine, "mknod:/dev/mem:c:1:1")));
  machine->stop();
}

TEST_F(MachineTest, HostProcessesInterfacesAndNamesStayHidden) {
  auto machine = create(VMConfiguration{});
  machine->start();
  std::string processes;
  for (const auto& name : [&] {
         std::vector<std::string> names;
         std::string list = probe(*machine, "ls:/proc");
         std::size_t start = 0;
         while (start <= list.size()) {
           auto end = list.find(',', start);
           names.push_back(list.substr(start, end - start));
           if (end == std::string::npos) break;
           start = end + 1;
         }
         return names;
       }()) {
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
      processes += processes.empty() ? name : "," + name;
    }
  }
  EXPECT_EQ(processes, "1") << "only the agent runs in the machine";
  EXPECT_EQ(probe(*machine, "read:/proc/" + std::to_string(::getpid()) + "/comm"), "error ENOENT");
  EXPECT_EQ(probe(*machine, "ls:/sys/class/net"), "lo") << "no host interface";
  EXPECT_EQ(probe(*machine, "hostname"), "machine");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_NE(std::string(host), "machine");
  EXPECT_EQ(probe(*machine, "ls:/run/.machine/vsock"), "g1024")
      << "the run folder holds the machine's own sockets only";
  machine->stop();
}

}  // namespace
}  // namespace boxhaven::testing
