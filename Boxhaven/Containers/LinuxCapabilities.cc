#include "Boxhaven/Containers/LinuxCapabilities.h"

namespace boxhaven {
namespace {

constexpr std::array<std::string_view, kCapabilityCount> kNames{
    "CAP_CHOWN",          "CAP_DAC_OVERRIDE",  "CAP_DAC_READ_SEARCH", "CAP_FOWNER",
    "CAP_FSETID",         "CAP_KILL",          "CAP_SETGID",          "CAP_SETUID",
    "CAP_SETPCAP",        "CAP_LINUX_IMMUTABLE", "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST",
    "CAP_NET_ADMIN",      "CAP_NET_RAW",       "CAP_IPC_LOCK",        "CAP_IPC_OWNER",
    "CAP_SYS_MODULE",     "CAP_SYS_RAWIO",     "CAP_SYS_CHROOT",      "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT",      "CAP_SYS_ADMIN",     "CAP_SYS_BOOT",        "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE",   "CAP_SYS_TIME",      "CAP_SYS_TTY_CONFIG",  "CAP_MKNOD",
    "CAP_LEASE",          "CAP_AUDIT_WRITE",   "CAP_AUDIT_CONTROL",   "CAP_SETFCAP",
    "CAP_MAC_OVERRIDE",   "CAP_MAC_ADMIN",     "CAP_SYSLOG",          "CAP_WAKE_ALARM",
    "CAP_BLOCK_SUSPEND",  "CAP_AUDIT_READ",    "CAP_PERFMON",         "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
};

std::vector<std::string> names(const std::vector<Capability>& set) {
  std::vector<std::string> out;
  out.reserve(set.size());
  for (Capability c : set) out.emplace_back(capabilityName(c));
  return out;
}

}  // namespace

std::string_view capabilityName(Capability capability) noexcept {
  return kNames[static_cast<std::size_t>(capability)];
}

std::optional<Capability> capabilityFromName(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Capability>(i);
  }
  return std::nullopt;
}

LinuxCapabilities::LinuxCapabilities(std::vector<Capability> capabilities)
    : bounding(capabilities), effective(capabilities), permitted(std::move(capabilities)) {}

LinuxCapabilities LinuxCapabilities::defaultOCICapabilities() {
  using C = Capability;
  return LinuxCapabilities({C::chown, C::dacOverride, C::fsetid, C::fowner, C::mknod, C::netRaw,
                            C::setgid, C::setuid, C::setfcap, C::setpcap, C::netBindService,
                            C::sysChroot, C::kill, C::auditWrite});
}

LinuxCapabilities LinuxCapabilities::all() {
  std::vector<Capability> every;
  for (std::size_t i = 0; i < kCapabilityCount; ++i) every.push_back(static_cast<Capability>(i));
  LinuxCapabilities caps(every);
  caps.inheritable = every;
  caps.ambient = every;
  return caps;
}

oci::LinuxCapabilities LinuxCapabilities::toOCI() const {
  oci::LinuxCapabilities out;
  out.bounding = names(bounding);
  out.effective = names(effective);
  out.inheritable = names(inheritable);
  out.permitted = names(permitted);
  out.ambient = names(ambient);
  return out;
}

}  // namespace boxhaven
