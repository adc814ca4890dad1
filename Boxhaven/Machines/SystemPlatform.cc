#include "Boxhaven/Machines/SystemPlatform.h"

namespace boxhaven {

const SystemPlatform SystemPlatform::linuxArm{OS::linux, Architecture::arm64};
const SystemPlatform SystemPlatform::linuxAmd{OS::linux, Architecture::amd64};

SystemPlatform SystemPlatform::native() noexcept {
#if defined(__aarch64__)
  return linuxArm;
#else
  return linuxAmd;
#endif
}

std::string_view rawValue(SystemPlatform::OS os) noexcept {
  return os == SystemPlatform::OS::linux ? "linux" : "darwin";
}

std::string_view rawValue(SystemPlatform::Architecture architecture) noexcept {
  return architecture == SystemPlatform::Architecture::arm64 ? "arm64" : "amd64";
}

oci::Platform SystemPlatform::ociPlatform() const {
  return oci::Platform(std::string(rawValue(architecture)), std::string(rawValue(os)));
}

std::string SystemPlatform::description() const {
  return std::string(rawValue(os)) + "/" + std::string(rawValue(architecture));
}

}  // namespace boxhaven
