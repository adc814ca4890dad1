// What a machine must not reach of its host.
#include <net/if.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "Boxhaven/Machines/LoopDevice.h"
#include "Boxhaven/Network/AttachableInterface.h"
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
  ASSERT_EQ(held.loopDevices.size(), 1u);
  struct stat own {};
  ASSERT_EQ(::stat(held.loopDevices[0].c_str(), &own), 0);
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

namespace boxhaven::testing {
namespace {

// A veth pair whose guest end is moved into the machine: what the NAT network's interfaces do,
// without a bridge.
class TestVeth final : public AttachableInterface {
 public:
  explicit TestVeth(std::string hostName) : hostName_(std::move(hostName)) {}
  CIDRv4 ipv4Address() const override { return CIDRv4("10.200.0.2/24"); }
  std::optional<IPv4Address> ipv4Gateway() const override { return std::nullopt; }
  std::optional<MACAddress> macAddress() const override {
    return MACAddress(std::string_view("02:42:ac:11:00:07"));
  }

  class Link final : public AttachedLink {
   public:
    explicit Link(std::string name) : name_(std::move(name)) {}
    ~Link() override { run("ip link del " + name_ + " 2>/dev/null"); }
    std::string hostName() const override { return name_; }

   private:
    std::string name_;
  };

  std::unique_ptr<AttachedLink> attach(int netnsFd, const std::string& guestName) const override {
    const std::string peer = hostName_ + "g";
    const std::string handle = "bxm" + std::to_string(::getpid()) + hostName_;
    const std::string handlePath = "/run/netns/" + handle;
    if (!run("ip link add " + hostName_ + " type veth peer name " + peer)) {
      throw std::runtime_error("ip link add " + hostName_);
    }
    auto link = std::make_unique<Link>(hostName_);
    fs::create_directories("/run/netns");
    std::ofstream(handlePath).close();
    const std::string source =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(netnsFd);
    const bool moved =
        run("mount --bind " + source + " " + handlePath) &&
        run("ip link set dev " + peer + " netns " + handle) &&
        run("ip -n " + handle + " link set dev " + peer + " name " + guestName) &&
        run("ip -n " + handle + " link set dev " + guestName + " address 02:42:ac:11:00:07");
    run("umount " + handlePath + " 2>/dev/null");
    fs::remove(handlePath);
    if (!moved) throw std::runtime_error("cannot move " + peer + " into the machine");
    return link;
  }

 private:
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
  std::string hostName_;
};

bool hostLinkExists(const std::string& name) { return fs::exists("/sys/class/net/" + name); }

TEST_F(MachineTest, InterfacesAreAttachedInOrderAndRemovedWithTheMachine) {
  const std::string first = "bxm" + std::to_string(::getpid() % 100000) + "a";
  const std::string second = "bxm" + std::to_string(::getpid() % 100000) + "b";
  VMConfiguration configuration;
  configuration.interfaces = {std::make_shared<TestVeth>(first),
                              std::make_shared<TestVeth>(second)};
  auto machine = create(configuration);
  machine->start();
  EXPECT_TRUE(hostLinkExists(first));
  EXPECT_TRUE(hostLinkExists(second));
  EXPECT_EQ(probe(*machine, "ls:/sys/class/net"), "eth0,eth1,lo");
  EXPECT_EQ(probe(*machine, "read:/sys/class/net/eth0/address"), "02:42:ac:11:00:07\n");
  EXPECT_EQ(probe(*machine, "read:/sys/class/net/eth0/operstate"), "down\n")
      << "the agent brings the link up";
  machine->stop();
  EXPECT_FALSE(hostLinkExists(first));
  EXPECT_FALSE(hostLinkExists(second));
}

}  // namespace
}  // namespace boxhaven::testing
