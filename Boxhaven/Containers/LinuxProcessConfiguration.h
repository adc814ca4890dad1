// What to run in a container and how: arguments, environment, user, limits, streams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Boxhaven/Containers/LinuxCapabilities.h"
#include "Boxhaven/Containers/LinuxRLimit.h"
#include "Boxhaven/Containers/ProcessIO.h"
#include "BoxhavenOCI/Types.h"
#include "BoxhavenOCI/runtime/Spec.h"

namespace boxhaven {

/// The configuration of one container process.
struct LinuxProcessConfiguration {
  static constexpr const char* kDefaultPath =
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

  std::vector<std::string> arguments;
  std::vector<std::string> environmentVariables{kDefaultPath};
  std::string workingDirectory = "/";
  oci::User user;
  std::vector<LinuxRLimit> rlimits;
  bool noNewPrivileges = false;
  LinuxCapabilities capabilities = LinuxCapabilities::defaultOCICapabilities();
  bool terminal = false;
  std::shared_ptr<ReaderStream> stdin;
  std::shared_ptr<Writer> stdout;
  std::shared_ptr<Writer> stderr;

  LinuxProcessConfiguration() = default;

  /// From an image configuration: its working directory (or "/"), its entrypoint followed by its
  /// command, its environment (or none), uid/gid 0 with the image's user string as the user name
  /// for the guest to resolve; everything else default.
  static LinuxProcessConfiguration fromImageConfig(const oci::ImageConfig& config);

  /// Appends "TERM=xterm", sets `terminal` and uses `terminalIO` as stdin and stdout.
  template <class T>
  void setTerminalIO(const std::shared_ptr<T>& terminalIO) {
    environmentVariables.emplace_back("TERM=xterm");
    terminal = true;
    stdin = terminalIO;
    stdout = terminalIO;
  }

  /// The process section of a runtime spec.
  oci::Process toOCI() const;
};

}  // namespace boxhaven
