#include "MachineFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "BoxhavenEXT4/Formatter.h"

namespace boxhaven::testing {

namespace {
namespace fs = std::filesystem;
}  // namespace

std::string machineSkipReason() {
  if (::geteuid() != 0) return "needs root for namespaces, loop devices and cgroups";
  if (!LocalMachineBackend::isSupported()) return "the local machine backend cannot run here";
  return {};
}

void MachineTest::SetUp() {
  if (auto reason = machineSkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  folder_ = std::make_unique<TempFolder>();
  backend_ = makeBackend();
}

void MachineTest::TearDown() {
  backend_.reset();
  folder_.reset();
}

std::unique_ptr<LocalMachineBackend> MachineTest::makeBackend(std::vector<std::string> initArgs) {
  const fs::path kernel = folder_->path() / "vmlinux";
  std::ofstream(kernel) << "kernel";
  Kernel value(kernel, SystemPlatform::native(),
               Kernel::CommandLine(false, 0, std::move(initArgs)));
  return std::make_unique<LocalMachineBackend>(
      value, Mount::block("ext4", testInitfs().string(), "/", {"ro"}), folder_->path() / "run");
}

std::shared_ptr<LocalMachineInstance> MachineTest::create(VMConfiguration configuration,
                                                          LocalMachineBackend* backend) {
  auto machine = (backend ? backend : backend_.get())->create(StandardVMConfig(configuration));
  return std::dynamic_pointer_cast<LocalMachineInstance>(machine);
}

std::string MachineTest::probe(VirtualMachineInstance& machine, const std::string& command) {
  auto agent = machine.dialAgent();
  std::string value = agent->getenv("test." + command);
  agent->close();
  return value;
}

}  // namespace boxhaven::testing
