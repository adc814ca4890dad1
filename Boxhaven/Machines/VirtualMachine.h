// What the container layer asks of a machine, and the interfaces of machines and their manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Boxhaven/Agent/Vevader.h"
#include "Boxhaven/Machines/Mount.h"
#include "BoxhavenExtras/UniqueFd.h"
#include "Boxhaven/Machines/VsockListener.h"
#include "Boxhaven/Network/Interface.h"

namespace boxhaven {

/// Where a machine's console goes.
struct BootLog {
  struct File {
    std::filesystem::path path;
    bool append = true;
  };
  /// An open descriptor, shared by every copy of the value.
  struct FileHandle {
    std::shared_ptr<UniqueFd> fd;
  };
  using Representation = std::variant<File, FileHandle>;
  Representation base;

  static BootLog file(std::filesystem::path path, bool append);
  /// Duplicates `fd` (the caller keeps its own); throws std::system_error when dup fails.
  static BootLog fileHandle(int fd);
};

/// What a container asks of its machine.
struct VMConfiguration {
  int cpus = 4;
  std::uint64_t memoryInBytes = std::uint64_t{1024} << 20;
  std::vector<std::shared_ptr<Interface>> interfaces;
  /// Container ID to the ordered mounts to attach for it; the first is its root filesystem.
  std::map<std::string, std::vector<Mount>> mountsByID;
  std::optional<BootLog> bootLog;
  bool nestedVirtualization = false;
};

/// Anything that yields a machine configuration.
class VMCreationConfig {
 public:
  virtual ~VMCreationConfig() = default;
  virtual const VMConfiguration& configuration() const = 0;
};

/// The plain VMCreationConfig.
class StandardVMConfig final : public VMCreationConfig {
 public:
  explicit StandardVMConfig(VMConfiguration configuration)
      : configuration_(std::move(configuration)) {}
  const VMConfiguration& configuration() const override { return configuration_; }

 private:
  VMConfiguration configuration_;
};

/// A machine's state, in this order.
enum class VirtualMachineInstanceState { starting, running, stopped, stopping, unknown };

/// "starting", "running", "stopped", "stopping", "unknown".
const char* stateName(VirtualMachineInstanceState state) noexcept;

/// One machine. Start, stop, dialAgent and dial are serialised; all members are thread-safe.
class VirtualMachineInstance {
 public:
  virtual ~VirtualMachineInstance() = default;

  virtual VirtualMachineInstanceState state() const = 0;
  /// Container ID to its attached filesystems, in the order of the configuration's mounts.
  virtual std::map<std::string, std::vector<AttachedFilesystem>> mounts() const = 0;
  virtual VirtiofsLayout virtiofsLayout() const { return VirtiofsLayout::unified; }

  /// One connection attempt to the agent's port. Throws BoxhavenError `internalError` "failed to
  /// dial agent" with the cause (a BoxhavenError passes through unchanged). The caller closes the
  /// client it gets.
  virtual std::unique_ptr<Vevader> dialAgent() = 0;
  /// One connection attempt to a guest port; the caller owns the returned descriptor. A port no
  /// guest program listens on throws std::system_error with ECONNREFUSED.
  virtual UniqueFd dial(std::uint32_t port) = 0;
  /// Listens on a host port for connections the guest dials.
  virtual std::shared_ptr<VsockListener> listen(std::uint32_t port) = 0;

  /// Starts the machine and connects to its agent. Throws BoxhavenError `invalidState` "virtual
  /// machine is not stopped <state>" unless stopped, `timeout` "failed to get a connection to agent
  /// socket" when the agent never listens, and what the start of the machine throws.
  virtual void start() = 0;
  /// Stops the machine and releases everything it held. Throws BoxhavenError `invalidState` "vm is
  /// not running" unless running.
  virtual void stop() = 0;
  /// Throw BoxhavenError `unsupported` "pause" / "resume" unless a backend offers them.
  virtual void pause();
  virtual void resume();

  /// The agent client that `start` connected; null before start and after stop.
  virtual std::shared_ptr<Vevader> agent() const = 0;
};

/// Creates machines.
class VirtualMachineManager {
 public:
  virtual ~VirtualMachineManager() = default;
  virtual std::shared_ptr<VirtualMachineInstance> create(const VMCreationConfig& config) = 0;
};

}  // namespace boxhaven
