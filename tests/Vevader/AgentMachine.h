// A stand-in machine for the agent's tests: the built agent runs as PID 1 of fresh mount, PID,
// network, UTS, IPC and cgroup namespaces, with a private /run, the machine folder of the hybrid
// vsock at /run/.machine and the cgroup hierarchies of a test cgroup, as the local machine backend
// prepares them. Also: container roots made by our ext4 formatter from busybox-static, and the
// host side of the process streams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Boxhaven/Agent/Vevader.h"
#include "BoxhavenOCI/runtime/Spec.h"

namespace boxhaven::testing {

namespace fs = std::filesystem;

/// The reason privileged tests cannot run here, or "" when they can.
std::string missingPrivilege();

/// A busybox root image made with our ext4 formatter in a folder of its own (removed when the test
/// process ends); `extras` are host files copied in at the given absolute paths of the image.
fs::path buildRootImage(const std::string& name, const std::vector<std::pair<std::string, fs::path>>& extras);

/// The agent binary under test.
std::string agentPath();

class AgentMachine {
 public:
  /// Starts the agent and waits until it listens. Throws std::runtime_error.
  AgentMachine();
  /// Kills the machine and removes what it made.
  ~AgentMachine();

  /// A new client connection to the agent's port 1024.
  std::unique_ptr<Vevader> connect() const;
  /// The host folder of the hybrid vsock sockets.
  fs::path vsockDir() const { return dir_ / "machine" / "vsock"; }
  /// The share folder ($BOXHAVEN_MACHINE_DIR/virtiofs on the host side).
  fs::path sharesDir() const { return dir_ / "machine" / "virtiofs"; }
  /// The host path of a cgroup folder of the machine ("" = the machine's own) in `controller`.
  fs::path cgroupPath(const std::string& controller, const std::string& relative) const;
  /// A fresh copy of the busybox root image attached to a loop device; returns the device.
  std::string attachRootImage();
  /// Whether the agent process is still alive.
  bool alive() const;
  /// The agent's pid as this test process sees it.
  pid_t agentPid() const;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string cgroupName_;
  std::vector<std::string> loopDevices_;
};

/// A host listener on one hybrid vsock port that collects what the agent sends on its first
/// connection, and can write to it.
class StreamPort {
 public:
  StreamPort(const fs::path& vsockDir, std::uint32_t port);
  ~StreamPort();
  std::uint32_t port() const { return port_; }
  /// Waits for the agent's connection (true when it came within the time).
  bool accept(int timeoutMs = 10000);
  /// Writes bytes to the connection.
  void write(const std::string& data);
  /// Reads until end of file (or the time runs out) and returns everything read so far.
  std::string readAll(int timeoutMs = 10000);
  /// Reads until `needle` appears in what was read so far.
  std::string readUntil(const std::string& needle, int timeoutMs = 10000);

 private:
  fs::path path_;
  std::uint32_t port_;
  int listener_ = -1;
  int connection_ = -1;
  std::string received_;
};

/// The result of a process run to its end.
struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

/// Creates, starts and waits for process `id` (in `containerID` when given) with streams on fresh
/// ports; `input` is written to stdin and then closed. The process is deleted afterwards.
RunResult runProcess(Vevader& agent, const AgentMachine& machine, const std::string& id,
                     const std::optional<std::string>& containerID, const oci::Spec& spec,
                     const std::string& input = "");

/// A spec for a process of the agent itself: `args` with a usual PATH.
oci::Spec agentSpec(std::vector<std::string> args);

/// The spec of a container's first process as the container layer builds it: the namespaces,
/// default mounts, masked and read-only paths, limits and capabilities of a sandbox.
oci::Spec containerSpec(const std::string& id, std::vector<std::string> args);

/// A free port number for a stream (unique within the test process).
std::uint32_t nextPort();

}  // namespace boxhaven::testing
