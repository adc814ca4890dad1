#include "Boxhaven/Machines/MachineLaunch.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace boxhaven {

namespace {
constexpr unsigned long kNoDevices = MS_NOSUID | MS_NODEV;
constexpr unsigned long kNoExec = MS_NOSUID | MS_NODEV | MS_NOEXEC;

LaunchStep mountStep(std::string source, std::string target, std::string fstype,
                     unsigned long flags, std::string data = {}) {
  LaunchStep step;
  step.kind = LaunchStep::Kind::mount;
  step.source = std::move(source);
  step.target = std::move(target);
  step.fstype = std::move(fstype);
  step.flags = flags;
  step.data = std::move(data);
  return step;
}

LaunchStep folderStep(std::string target, mode_t mode) {
  LaunchStep step;
  step.kind = LaunchStep::Kind::makeFolder;
  step.target = std::move(target);
  step.mode = mode;
  return step;
}

LaunchStep nodeStep(std::string target, mode_t mode, dev_t device) {
  LaunchStep step;
  step.kind = LaunchStep::Kind::makeNode;
  step.target = std::move(target);
  step.mode = mode;
  step.device = device;
  return step;
}

LaunchStep linkStep(std::string source, std::string target) {
  LaunchStep step;
  step.kind = LaunchStep::Kind::symlink;
  step.source = std::move(source);
  step.target = std::move(target);
  return step;
}

LaunchStep fileStep(std::string target, mode_t mode) {
  LaunchStep step;
  step.kind = LaunchStep::Kind::makeFile;
  step.target = std::move(target);
  step.mode = mode;
  return step;
}

struct CharDevice {
  const char* name;
  unsigned major;
  unsigned minor;
};
constexpr CharDevice kStandardDevices[] = {
    {"null", 1, 3},   {"zero", 1, 5},    {"full", 1, 7},
    {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0},
};
}  // namespace

std::string LaunchStep::describe() const {
  switch (kind) {
    case Kind::mount:
      return "mount(" + (source.empty() ? std::string("none") : source) + ", " + target + ", " +
             (fstype.empty() ? std::string("none") : fstype) + ")";
    case Kind::makeFolder:
      return "mkdir(" + target + ")";
    case Kind::makeNode:
      return "mknod(" + target + ")";
    case Kind::makeFile:
      return "open(" + target + ")";
    case Kind::symlink:
      return "symlink(" + source + ", " + target + ")";
    case Kind::pivot:
      return "pivot_root(" + target + ")";
  }
  return "step";
}

void LaunchPlan::prepare() {
  argv.clear();
  envp.clear();
  argv.push_back(program.c_str());
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  for (const auto& variable : environment) envp.push_back(variable.c_str());
  envp.push_back(nullptr);
}

std::vector<LaunchStep> machineRootSteps(const MachineRootLayout& layout) {
  const std::string& root = layout.stagingRoot;
  std::vector<LaunchStep> steps;
  steps.push_back(mountStep(layout.initfsDevice, root, layout.initfsType, MS_RDONLY));
  steps.push_back(mountStep("proc", root + "/proc", "proc", kNoExec));
  steps.push_back(mountStep("sysfs", root + "/sys", "sysfs", kNoExec | MS_RDONLY));

  const std::string cgroupRoot = root + "/sys/fs/cgroup";
  if (layout.cgroups.size() == 1 && layout.cgroups[0].name.empty()) {
    steps.push_back(mountStep("cgroup2", cgroupRoot, "cgroup2", kNoExec));
  } else if (!layout.cgroups.empty()) {
    steps.push_back(mountStep("cgroup", cgroupRoot, "tmpfs", kNoExec, "mode=755,size=64k"));
    for (const auto& hierarchy : layout.cgroups) {
      const std::string target = cgroupRoot + "/" + hierarchy.name;
      steps.push_back(folderStep(target, 0555));
      steps.push_back(hierarchy.unified
                          ? mountStep("cgroup2", target, "cgroup2", kNoExec)
                          : mountStep("cgroup", target, "cgroup", kNoExec, hierarchy.options));
    }
    for (const auto& [name, target] : layout.cgroupLinks) {
      steps.push_back(linkStep(target, cgroupRoot + "/" + name));
    }
    // The folder set is fixed once the hierarchies are in place, as on a host.
    steps.push_back(
        mountStep({}, cgroupRoot, {}, MS_REMOUNT | MS_RDONLY | kNoExec, "mode=755,size=64k"));
  }

  const std::string dev = root + "/dev";
  steps.push_back(mountStep("dev", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755,size=64k"));
  for (const auto& device : kStandardDevices) {
    steps.push_back(
        nodeStep(dev + "/" + device.name, S_IFCHR | 0666, makedev(device.major, device.minor)));
  }
  if (layout.consoleFile.empty()) {
    steps.push_back(nodeStep(dev + "/console", S_IFCHR | 0620, makedev(1, 3)));
  } else {
    steps.push_back(fileStep(dev + "/console", 0620));
    steps.push_back(mountStep(layout.consoleFile, dev + "/console", {}, MS_BIND));
  }
  steps.push_back(folderStep(dev + "/pts", 0755));
  steps.push_back(mountStep("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
                            "newinstance,ptmxmode=0666,mode=0620,gid=5"));
  steps.push_back(linkStep("pts/ptmx", dev + "/ptmx"));
  steps.push_back(folderStep(dev + "/shm", 01777));
  steps.push_back(mountStep("shm", dev + "/shm", "tmpfs", kNoExec, "mode=1777"));
  steps.push_back(linkStep("/proc/self/fd", dev + "/fd"));
  steps.push_back(linkStep("/proc/self/fd/0", dev + "/stdin"));
  steps.push_back(linkStep("/proc/self/fd/1", dev + "/stdout"));
  steps.push_back(linkStep("/proc/self/fd/2", dev + "/stderr"));
  char letter = 'a';
  for (const auto& block : layout.blockDevices) {
    steps.push_back(nodeStep(dev + "/vd" + std::string(1, letter++), S_IFBLK | 0600, block.device));
  }

  const std::string run = root + "/run";
  const std::string machine = root + kMachineDir;
  steps.push_back(mountStep("run", run, "tmpfs", kNoDevices, "mode=755"));
  steps.push_back(folderStep(machine, 0700));
  steps.push_back(folderStep(machine + "/vsock", 0700));
  steps.push_back(mountStep(layout.vsockFolder, machine + "/vsock", {}, MS_BIND));
  steps.push_back(folderStep(machine + "/virtiofs", 0755));
  for (const auto& share : layout.shares) {
    const std::string target = machine + "/virtiofs/" + share.tag;
    steps.push_back(folderStep(target, 0755));
    steps.push_back(mountStep(share.hostPath, target, {}, MS_BIND | MS_REC));
    if (share.readOnly) {
      steps.push_back(
          mountStep({}, target, {}, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV));
    }
  }
  steps.push_back(mountStep("tmp", root + "/tmp", "tmpfs", kNoDevices, "mode=1777"));

  LaunchStep pivot;
  pivot.kind = LaunchStep::Kind::pivot;
  pivot.target = root;
  steps.push_back(pivot);
  return steps;
}

}  // namespace boxhaven
