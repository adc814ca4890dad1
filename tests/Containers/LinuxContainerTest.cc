// LinuxContainer without a machine: its checks, the state rules and the runtime spec it builds.
#include "Boxhaven/Containers/LinuxContainer.h"

#include <gtest/gtest.h>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {
namespace {

using Code = BoxhavenError::Code;

// A machine manager that is never reached: the cases below fail before any machine is made.
class UnusedManager : public VirtualMachineManager {
 public:
  std::shared_ptr<VirtualMachineInstance> create(const VMCreationConfig&) override {
    throw std::logic_error("no machine in these tests");
  }
};

std::shared_ptr<LinuxContainer> container(std::string id, LinuxContainer::Configuration config = {},
                                          Mount rootfs = Mount::block("ext4", "/disk.ext4", "/"),
                                          std::optional<Mount> writable = std::nullopt) {
  return std::make_shared<LinuxContainer>(std::move(id), std::move(rootfs), std::move(writable),
                                          std::make_shared<UnusedManager>(), std::move(config));
}

template <class F>
BoxhavenError errorOf(F&& call) {
  try {
    call();
  } catch (const BoxhavenError& e) {
    return e;
  }
  return BoxhavenError(Code::unknown, "no error");
}

TEST(LinuxContainerTest, ConstructionChecks) {
  EXPECT_NO_THROW(container(std::string(64, 'a')));
  EXPECT_EQ(errorOf([] { container(std::string(65, 'a')); }),
            BoxhavenError(Code::invalidArgument, "container id length 65 exceeds maximum of 64 characters"));
  EXPECT_EQ(errorOf([] { container("c", {}, Mount::block("ext4", "/d", "/"), Mount::share("/host", "/")); }),
            BoxhavenError(Code::invalidArgument, "writableLayer must be a block device"));
}

TEST(LinuxContainerTest, OperationsOutsideTheirStateFail) {
  auto c = container("c");
  EXPECT_EQ(c->state(), LinuxContainer::State::initialized);
  const struct {
    const char* text;
    std::function<void()> call;
  } cases[] = {
      {"failed to start: container must be created", [&] { c->start(); }},
      {"failed to stop: container must be created", [&] { c->stop(); }},
      {"failed to kill: container must be running", [&] { c->kill(Signal::kill); }},
      {"failed to wait: container must be running", [&] { c->wait(); }},
      {"failed to resize: container must be running", [&] { c->resize(80, 24); }},
      {"failed to closeStdin: container must be running", [&] { c->closeStdin(); }},
      {"failed to exec: container must be running", [&] { c->exec("e", LinuxProcessConfiguration{}); }},
      {"failed to dialVsock: container must be running", [&] { c->dialVsock(1024); }},
      {"failed to withVirtualMachineInstance: container must be created, running, or paused",
       [&] { c->withVirtualMachineInstance([](VirtualMachineInstance&) {}); }},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(errorOf(entry.call), BoxhavenError(Code::invalidState, entry.text)) << entry.text;
  }
  EXPECT_EQ(c->state(), LinuxContainer::State::initialized);
}

TEST(LinuxContainerTest, AFailedCreateLeavesTheContainerErroredWithItsError) {
  auto c = container("c");
  EXPECT_THROW(c->create(), std::logic_error);
  EXPECT_EQ(c->state(), LinuxContainer::State::errored);
  // Every later operation that checks the state rethrows the stored error.
  EXPECT_THROW(c->create(), std::logic_error);
  EXPECT_THROW(c->stop(), std::logic_error);
  EXPECT_THROW(c->start(), std::logic_error);
}

TEST(LinuxContainerTest, DefaultsOfTheConfiguration) {
  LinuxContainer::Configuration config;
  EXPECT_EQ(config.cpus, 4);
  EXPECT_EQ(config.memoryInBytes, 1024u << 20);
  EXPECT_EQ(config.cpuOverhead, 1);
  EXPECT_EQ(config.memoryOverhead, 128u << 20);
  EXPECT_FALSE(config.useInit);
  ASSERT_EQ(config.mounts.size(), 7u);
  std::vector<std::string> destinations;
  for (const auto& m : config.mounts) destinations.push_back(m.destination);
  EXPECT_EQ(destinations, (std::vector<std::string>{"/proc", "/sys", "/dev", "/dev/mqueue", "/dev/shm",
                                                    "/sys/fs/cgroup", "/dev/pts"}));
  EXPECT_EQ(config.maskedPaths.size(), 11u);
  EXPECT_EQ(config.readonlyPaths,
            (std::vector<std::string>{"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"}));
}

TEST(LinuxContainerTest, RuntimeSpecOfTheInitProcess) {
  LinuxContainer::Configuration config;
  config.process.arguments = {"sh", "-c", "x"};
  config.useInit = true;
  config.cpus = 2;
  config.memoryInBytes = 256u << 20;
  config.sysctl = {{"net.ipv4.ip_forward", "1"}};
  const auto spec = container("box", config, Mount::block("ext4", "/d", "/", {"ro"}))->generateRuntimeSpec();
  ASSERT_TRUE(spec.process);
  EXPECT_EQ(spec.process->args, (std::vector<std::string>{"/.bh-init", "--", "sh", "-c", "x"}));
  EXPECT_EQ(spec.hostname, "box");
  ASSERT_TRUE(spec.root);
  EXPECT_EQ(spec.root->path, "/run/container/box/rootfs");
  EXPECT_TRUE(spec.root->readonly);
  ASSERT_TRUE(spec.linux && spec.linux->resources);
  EXPECT_EQ(spec.linux->cgroupsPath, "/container/box");
  EXPECT_EQ(spec.linux->resources->memory->limit, 256 << 20);
  EXPECT_EQ(spec.linux->resources->cpu->quota, 200000);
  EXPECT_EQ(spec.linux->resources->cpu->period, 100000u);
  EXPECT_EQ(spec.linux->sysctl, config.sysctl);
  std::vector<oci::LinuxNamespaceType> kinds;
  for (const auto& ns : spec.linux->namespaces) kinds.push_back(ns.type);
  using T = oci::LinuxNamespaceType;
  EXPECT_EQ(kinds, (std::vector<T>{T::cgroup, T::ipc, T::mount, T::pid, T::uts}));

  // A hostname of its own; a writable layer makes the root writable even with "ro".
  config.hostname = "named";
  const auto layered = container("box", config, Mount::block("ext4", "/d", "/", {"ro"}),
                                 Mount::block("ext4", "/w", "/"))
                           ->generateRuntimeSpec();
  EXPECT_EQ(layered.hostname, "named");
  EXPECT_FALSE(layered.root->readonly);
  // Without arguments there is nothing for the init to run.
  config.process.arguments.clear();
  EXPECT_TRUE(container("box", config)->generateRuntimeSpec().process->args.empty());
}

TEST(LinuxContainerTest, MountDestinationsAreNormalisedAndParentsComeFirst) {
  auto mount = [](const char* destination) {
    return oci::Mount{"none", "/src", destination, {"bind"}, std::nullopt, std::nullopt};
  };
  std::vector<oci::Mount> mounts{mount("/a/b/"), mount("/a"), mount("//x/./y/../z"), mount("/"), mount("/c/d/e"),
                                 mount("/c")};
  LinuxContainer::sortMounts(mounts);
  std::vector<std::string> order;
  for (const auto& m : mounts) order.push_back(m.destination);
  EXPECT_EQ(order, (std::vector<std::string>{"/", "/a", "/c", "/a/b", "/x/z", "/c/d/e"}));
}

}  // namespace
}  // namespace boxhaven
