#include "Boxhaven/Containers/LinuxProcessConfiguration.h"

namespace boxhaven {

LinuxProcessConfiguration LinuxProcessConfiguration::fromImageConfig(const oci::ImageConfig& config) {
  LinuxProcessConfiguration out;
  // Images often carry an empty working directory; it means the root.
  if (config.workingDir && !config.workingDir->empty()) out.workingDirectory = *config.workingDir;
  out.arguments = config.entrypoint.value_or(std::vector<std::string>{});
  for (const auto& arg : config.cmd.value_or(std::vector<std::string>{})) out.arguments.push_back(arg);
  out.environmentVariables = config.env.value_or(std::vector<std::string>{});
  out.user = oci::User{};
  if (config.user) out.user.username = *config.user;
  return out;
}

oci::Process LinuxProcessConfiguration::toOCI() const {
  oci::Process p;
  p.args = arguments;
  p.env = environmentVariables;
  p.cwd = workingDirectory;
  p.user = user;
  p.capabilities = capabilities.toOCI();
  for (const auto& limit : rlimits) {
    p.rlimits.push_back(oci::POSIXRlimit{std::string(LinuxRLimit::kindName(limit.kind)), limit.hard, limit.soft});
  }
  p.noNewPrivileges = noNewPrivileges;
  p.terminal = terminal;
  return p;
}

}  // namespace boxhaven
