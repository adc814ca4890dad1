// The kernel machines run under, and the rule that makes its boot command line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Boxhaven/Machines/Mount.h"
#include "Boxhaven/Machines/SystemPlatform.h"
#include "BoxhavenExtras/Logger.h"

namespace boxhaven {

/// A kernel file, the platform it is built for, and its command line. Encoded as
/// {"path", "platform", "commandLine"}.
struct Kernel {
  /// The arguments for the kernel and those passed on to the guest agent after "--".
  /// Encoded as {"kernelArgs", "initArgs"}.
  struct CommandLine {
    std::vector<std::string> kernelArgs;
    std::vector<std::string> initArgs;

    /// "console=hvc0", "tsc=reliable".
    static const std::vector<std::string>& kernelDefaults();

    CommandLine() = default;
    /// Stores both lists as given.
    CommandLine(std::vector<std::string> kernelArgs, std::vector<std::string> initArgs);
    /// The defaults, then "debug" when asked, then "panic=<panic>" always.
    CommandLine(bool debug, int panic, std::vector<std::string> initArgs);

    void addDebug();
    void addPanic(int level);
    /// Appends "--log-level" and the level's name to the init arguments.
    void setAgentLogLevel(Logger::Level level);

    friend bool operator==(const CommandLine&, const CommandLine&) = default;
  };

  std::filesystem::path path;
  SystemPlatform platform;
  CommandLine commandLine;

  Kernel() = default;
  Kernel(std::filesystem::path path, SystemPlatform platform, CommandLine commandLine);

  const std::vector<std::string>& kernelArgs() const { return commandLine.kernelArgs; }
  const std::vector<std::string>& initArgs() const { return commandLine.initArgs; }

  /// The boot command line for a machine whose init filesystem is `initialFilesystem`: the kernel
  /// arguments, "init=/sbin/vevader ro", the root filesystem pair for its type, then "--" and the
  /// init arguments when there are any, joined by single spaces. Only "ext4" and "virtiofs" init
  /// filesystems exist; any other type is a programming error and aborts the process.
  std::string commandLineString(const Mount& initialFilesystem) const;

  /// The JSON encoding; `decode` throws BoxhavenError `invalidArgument` for a document that is
  /// not one.
  std::string encode() const;
  static Kernel decode(const std::string& json);

  friend bool operator==(const Kernel&, const Kernel&) = default;
};

/// The path of the program every machine starts as its init.
inline constexpr const char* kAgentPath = "/sbin/vevader";

}  // namespace boxhaven
