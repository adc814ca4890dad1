// One process in a container: its streams on host ports and its life through the guest agent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Boxhaven/Agent/VirtualMachineAgent.h"
#include "Boxhaven/Containers/ProcessIO.h"
#include "Boxhaven/Containers/Signal.h"
#include "BoxhavenExtras/UniqueFd.h"
#include "Boxhaven/Machines/VirtualMachine.h"
#include "BoxhavenExtras/Logger.h"
#include "BoxhavenExtras/VsockPortAllocator.h"
#include "BoxhavenOCI/runtime/Spec.h"

namespace boxhaven {

/// The host side of a container process (the container's init process or one made by exec).
/// The guest dials one host port per configured stream; output is relayed chunk by chunk to the
/// caller's writers, input from the caller's reader. Thread-safe: every operation may be called
/// from any thread; `kill`, `closeStdin` and `resize` may run while another thread waits.
class LinuxProcess {
 public:
  struct StdioReaderSetup {
    std::uint32_t port;
    std::shared_ptr<ReaderStream> reader;
  };
  struct StdioSetup {
    std::uint32_t port;
    std::shared_ptr<Writer> writer;
  };
  struct Stdio {
    std::optional<StdioReaderSetup> stdin;
    std::optional<StdioSetup> stdout;
    std::optional<StdioSetup> stderr;
  };

  /// How long an exited process's output may take to drain before `wait` returns anyway.
  static constexpr std::chrono::seconds kDrainTimeout{3};
  /// Bytes read from an output connection at a time; each read is one `Writer::write`.
  static constexpr std::size_t kRelayChunkSize = 256 * 1024;

  /// `agent` is this process's own client: `deleteProcess` closes it. `ports` is where the
  /// stream ports came from; they go back there on deletion. `onDelete` runs after a successful
  /// deletion.
  LinuxProcess(std::string id, std::optional<std::string> owningContainer, oci::Spec spec, Stdio io,
               std::shared_ptr<VirtualMachineAgent> agent, std::shared_ptr<VirtualMachineInstance> vm,
               std::optional<std::string> ociRuntimePath, std::shared_ptr<VsockPortAllocator> ports,
               std::function<void()> onDelete = {}, std::shared_ptr<Logger> logger = nullptr);
  ~LinuxProcess();
  LinuxProcess(const LinuxProcess&) = delete;
  LinuxProcess& operator=(const LinuxProcess&) = delete;

  const std::string& id() const noexcept { return id_; }
  const std::optional<std::string>& owningContainer() const noexcept { return owningContainer_; }
  /// The guest pid; -1 before start.
  std::int32_t pid() const;

  /// Listens on the configured ports, has the agent create the process while the guest dials
  /// them back (each within the stdio timeout), wires the output relays, starts the process and
  /// the stdin relay. Throws BoxhavenError: `invalidArgument` "stderr should not be configured
  /// with terminal=true", `timeout` "guest did not dial back for <stream> (vsock port <port>)
  /// within <n>s", the agent's errors, or `internalError` "failed to start process".
  void start();
  /// Waits for the process to exit, then up to `kDrainTimeout` for its output to end. Throws
  /// BoxhavenError (`internalError` "failed to wait on process" around other errors).
  ExitStatus wait(std::optional<std::int64_t> timeoutInSeconds = std::nullopt, std::stop_token stop = {});
  /// Throws BoxhavenError `internalError` "failed to kill process" with the cause.
  void kill(Signal signal);
  /// Throws BoxhavenError `internalError` "failed to resize process" with the cause.
  void resize(std::uint32_t columns, std::uint32_t rows);
  /// Ends the process's input. Throws BoxhavenError `internalError` "failed to close stdin".
  void closeStdin();
  /// Deletes the process in the guest, closes its streams and its agent client, and returns its
  /// ports. Runs once: later and concurrent calls wait for the first and get its outcome. Throws
  /// BoxhavenError `internalError` "failed to delete process", "failed to close stdio" or "failed
  /// to close agent connection".
  void deleteProcess();

  /// The stream timeout from BOXHAVEN_STDIO_TIMEOUT (seconds; absent, unparsable or 0 gives 30).
  static std::uint32_t stdioTimeoutFromEnvironment();

 private:
  struct Relay;
  void relayOutput(int fd, const std::shared_ptr<Writer>& writer, const char* streamName);
  void relayInput(std::stop_token stop, int fd, std::shared_ptr<ReaderStream> reader);
  void outputEnded();
  void shutdownStdio() noexcept;
  void runDelete();

  const std::string id_;
  const std::optional<std::string> owningContainer_;
  const oci::Spec spec_;
  const Stdio io_;
  const std::shared_ptr<VirtualMachineAgent> agent_;
  const std::shared_ptr<VirtualMachineInstance> vm_;
  const std::optional<std::string> ociRuntimePath_;
  const std::shared_ptr<VsockPortAllocator> ports_;
  const std::function<void()> onDelete_;
  const std::shared_ptr<Logger> logger_;
  const std::uint32_t stdioTimeout_;

  mutable std::mutex mutex_;
  std::int32_t pid_ = -1;        // guarded by mutex_
  UniqueFd stdinFd_;             // guarded by mutex_; set by start
  UniqueFd stdoutFd_;            // guarded by mutex_; set by start
  UniqueFd stderrFd_;            // guarded by mutex_; set by start
  int outputStreams_ = 0;        // guarded by mutex_: configured output streams
  int outputsEnded_ = 0;         // guarded by mutex_: output streams that reached end of file
  std::condition_variable outputEndedSignal_;
  std::thread stdoutRelay_;      // joined by deletion (or the destructor)
  std::thread stderrRelay_;
  std::jthread stdinRelay_;
  std::stop_source stdinStop_;   // guarded by mutex_; stops the stdin relay

  std::once_flag deleteOnce_;
  std::exception_ptr deleteError_;  // written once inside deleteOnce_
};

}  // namespace boxhaven
