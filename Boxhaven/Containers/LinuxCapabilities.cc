#include "Boxhaven/Containers/LinuxCapabilities.h"

#include "BoxhavenOCI/runtime/Capabilities.h"

namespace boxhaven {
namespace {

std::vector<std::string> names(const std::vector<Capability>& set) {
  std::vector<std::string> out;
  out.reserve(set.size());
  for (Capability c : set) out.emplace_back(capabilityName(c));
  return out;
}

}  // namespace

std::string_view capabilityName(Capability capability) noexcept {
  return oci::capabilityName(static_cast<std::size_t>(capability));
}

std::optional<Capability> capabilityFromName(std::string_view name) noexcept {
  const auto number = oci::capabilityNumber(name);
  if (!number) return std::nullopt;
  return static_cast<Capability>(*number);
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
