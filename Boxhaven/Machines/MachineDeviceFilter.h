// The device allow-list of a cgroup v2 machine, as a device program attached to its cgroup.
#pragma once

#include <filesystem>
#include <vector>

#include "Boxhaven/Machines/MachineCgroup.h"

namespace boxhaven {

/// Attaches to the cgroup v2 folder `cgroup` a program that allows the given devices only (with
/// mknod and read, and write where the rule says) and denies every other device. The program
/// stays attached until the cgroup is removed. Throws std::system_error naming the failed call.
void attachDeviceFilter(const std::filesystem::path& cgroup, const std::vector<DeviceRule>& rules);

}  // namespace boxhaven
