#include "Boxhaven/Machines/Kernel.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

namespace {
using nlohmann::json;

SystemPlatform::OS osFromRaw(const std::string& raw) {
  if (raw == "linux") return SystemPlatform::OS::linux;
  if (raw == "darwin") return SystemPlatform::OS::darwin;
  throw BoxhavenError(BoxhavenError::Code::invalidArgument, "unknown os " + raw);
}

SystemPlatform::Architecture archFromRaw(const std::string& raw) {
  if (raw == "arm64") return SystemPlatform::Architecture::arm64;
  if (raw == "amd64") return SystemPlatform::Architecture::amd64;
  throw BoxhavenError(BoxhavenError::Code::invalidArgument, "unknown architecture " + raw);
}
}  // namespace

const std::vector<std::string>& Kernel::CommandLine::kernelDefaults() {
  static const std::vector<std::string> defaults{"console=hvc0", "tsc=reliable"};
  return defaults;
}

Kernel::CommandLine::CommandLine(std::vector<std::string> kernelArgs_,
                                 std::vector<std::string> initArgs_)
    : kernelArgs(std::move(kernelArgs_)), initArgs(std::move(initArgs_)) {}

Kernel::CommandLine::CommandLine(bool debug, int panic, std::vector<std::string> initArgs_)
    : kernelArgs(kernelDefaults()), initArgs(std::move(initArgs_)) {
  if (debug) addDebug();
  addPanic(panic);
}

void Kernel::CommandLine::addDebug() { kernelArgs.emplace_back("debug"); }

void Kernel::CommandLine::addPanic(int level) {
  kernelArgs.push_back("panic=" + std::to_string(level));
}

void Kernel::CommandLine::setAgentLogLevel(Logger::Level level) {
  initArgs.emplace_back("--log-level");
  initArgs.emplace_back(boxhaven::levelName(level));
}

Kernel::Kernel(std::filesystem::path path_, SystemPlatform platform_, CommandLine commandLine_)
    : path(std::move(path_)), platform(platform_), commandLine(std::move(commandLine_)) {}

std::string Kernel::commandLineString(const Mount& initialFilesystem) const {
  std::vector<std::string> args = commandLine.kernelArgs;
  args.emplace_back(std::string("init=") + kAgentPath);
  args.emplace_back("ro");
  if (initialFilesystem.type == "virtiofs") {
    args.emplace_back("rootfstype=virtiofs");
    args.emplace_back("root=rootfs");
  } else if (initialFilesystem.type == "ext4") {
    args.emplace_back("rootfstype=ext4");
    args.emplace_back("root=/dev/vda");
  } else {
    std::fprintf(stderr, "unsupported initfs filesystem %s\n", initialFilesystem.type.c_str());
    std::abort();
  }
  if (!commandLine.initArgs.empty()) {
    args.emplace_back("--");
    args.insert(args.end(), commandLine.initArgs.begin(), commandLine.initArgs.end());
  }
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

std::string Kernel::encode() const {
  json document = {
      {"path", path.string()},
      {"platform",
       {{"os", std::string(rawValue(platform.os))},
        {"architecture", std::string(rawValue(platform.architecture))}}},
      {"commandLine", {{"kernelArgs", commandLine.kernelArgs}, {"initArgs", commandLine.initArgs}}},
  };
  return document.dump();
}

Kernel Kernel::decode(const std::string& text) {
  try {
    const json document = json::parse(text);
    Kernel kernel;
    kernel.path = document.at("path").get<std::string>();
    kernel.platform.os = osFromRaw(document.at("platform").at("os").get<std::string>());
    kernel.platform.architecture =
        archFromRaw(document.at("platform").at("architecture").get<std::string>());
    kernel.commandLine.kernelArgs =
        document.at("commandLine").at("kernelArgs").get<std::vector<std::string>>();
    kernel.commandLine.initArgs =
        document.at("commandLine").at("initArgs").get<std::vector<std::string>>();
    return kernel;
  } catch (const json::exception&) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument, "invalid kernel document",
                        std::current_exception());
  }
}

}  // namespace boxhaven
