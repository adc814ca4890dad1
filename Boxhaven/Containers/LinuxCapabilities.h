// The capability sets of a container process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BoxhavenOCI/runtime/Capabilities.h"
#include "BoxhavenOCI/runtime/Spec.h"

namespace boxhaven {

/// One of the Linux capabilities, numbered as the kernel numbers them (0 to 40).
enum class Capability : std::uint8_t {
  chown, dacOverride, dacReadSearch, fowner, fsetid, kill, setgid, setuid, setpcap, linuxImmutable,
  netBindService, netBroadcast, netAdmin, netRaw, ipcLock, ipcOwner, sysModule, sysRawio,
  sysChroot, sysPtrace, sysPacct, sysAdmin, sysBoot, sysNice, sysResource, sysTime, sysTtyConfig,
  mknod, lease, auditWrite, auditControl, setfcap, macOverride, macAdmin, syslog, wakeAlarm,
  blockSuspend, auditRead, perfmon, bpf, checkpointRestore,
};

inline constexpr std::size_t kCapabilityCount = oci::kCapabilityCount;

/// The Linux name with its "CAP_" prefix ("CAP_NET_RAW").
std::string_view capabilityName(Capability capability) noexcept;
/// The capability of that name (with the "CAP_" prefix), none for an unknown name.
std::optional<Capability> capabilityFromName(std::string_view name) noexcept;

/// The five capability sets of a process.
struct LinuxCapabilities {
  std::vector<Capability> bounding;
  std::vector<Capability> effective;
  std::vector<Capability> inheritable;
  std::vector<Capability> permitted;
  std::vector<Capability> ambient;

  LinuxCapabilities() = default;
  /// `capabilities` in the bounding, effective and permitted sets; the other two empty.
  explicit LinuxCapabilities(std::vector<Capability> capabilities);

  /// The default set of a container process: chown, dac_override, fsetid, fowner, mknod, net_raw,
  /// setgid, setuid, setfcap, setpcap, net_bind_service, sys_chroot, kill, audit_write.
  static LinuxCapabilities defaultOCICapabilities();
  /// Every capability in all five sets.
  static LinuxCapabilities all();

  /// The same five sets as names, for a runtime spec.
  oci::LinuxCapabilities toOCI() const;

  friend bool operator==(const LinuxCapabilities&, const LinuxCapabilities&) = default;
};

}  // namespace boxhaven
