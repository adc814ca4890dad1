// "probe": what this host supports, answered without waiting.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <string_view>

#include "Boxhaven/Machines/LocalMachineBackend.h"
#include "app/helpers/sandbox-macos/Helper.h"

namespace corvex {

namespace {
// The host's architecture in OCI naming.
std::string ociArchitecture(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686")
    return "386";
  if (machine.starts_with("armv")) return "arm";
  return std::string(machine);
}

// "6.1.0-18-amd64" -> "6.1.0": the first three numbers, missing ones as 0.
std::string releaseNumbers(std::string_view release) {
  std::string_view numbers[3] = {"0", "0", "0"};
  std::size_t i = 0;
  for (auto& number : numbers) {
    const std::size_t from = i;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') ++i;
    if (i > from) number = release.substr(from, i - from);
    if (i >= release.size() || release[i] != '.') break;  // the rest stay 0
    ++i;
  }
  std::string out;
  out.append(numbers[0]).append(".").append(numbers[1]).append(".").append(numbers[2]);
  return out;
}
}  // namespace

JSON::Object Helper::probe() const {
  utsname host{};
  ::uname(&host);
  struct stat info {};
  return {
      {"virtualization", JSON(boxhaven::LocalMachineBackend::isSupported())},
      {"os", JSON(releaseNumbers(host.release))},
      {"arch", JSON(ociArchitecture(host.machine))},
      {"kernel", JSON(::stat(kernelPath_.c_str(), &info) == 0)},
  };
}

JSON::Object Helper::opProbe(Request&) { return probe(); }

}  // namespace corvex
