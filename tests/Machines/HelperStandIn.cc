// A helper stand-in for the machine tests: starts one machine on run root <root>/run with the
// init filesystem given, writes "<init pid>\n<cgroup>\n..." to <root>/report, and waits to be
// killed. The machine is started from a thread that ends before the kill, as a request's would.
//
//   machine_helper_stand_in <root> <initfs>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Boxhaven/Machines/LocalMachineBackend.h"
#include "Boxhaven/Machines/LocalMachineInstance.h"

int main(int argc, char** argv) {
  using namespace boxhaven;
  namespace fs = std::filesystem;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <root> <initfs>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::ofstream(root / "vmlinux") << "kernel";
  LocalMachineBackend backend(Kernel(root / "vmlinux", SystemPlatform::native(), {}),
                              Mount::block("ext4", argv[2], "/"), root / "run");
  auto machine = std::dynamic_pointer_cast<LocalMachineInstance>(
      backend.create(StandardVMConfig(VMConfiguration{})));
  std::thread([&] { machine->start(); }).join();
  const auto held = machine->resources();
  {
    std::ofstream report(root / "report.tmp");
    report << held.pid << '\n';
    for (const auto& cgroup : held.cgroups) report << cgroup.string() << '\n';
  }
  fs::rename(root / "report.tmp", root / "report");
  while (true) ::pause();
}
