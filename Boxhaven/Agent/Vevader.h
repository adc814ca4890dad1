// The host's client of the guest agent, over one already connected stream socket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Boxhaven/Agent/SocketRelayAgent.h"
#include "Boxhaven/Agent/VirtualMachineAgent.h"

namespace boxhaven {

/// A file's status as the agent reports it; times are seconds plus nanoseconds since the epoch.
struct Stat {
  struct Time {
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;
    friend bool operator==(const Time&, const Time&) = default;
  };
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;
  std::uint64_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t rdev = 0;
  std::int64_t size = 0;
  std::int64_t blksize = 0;
  std::int64_t blocks = 0;
  Time atime;
  Time mtime;
  Time ctime;
  friend bool operator==(const Stat&, const Stat&) = default;
};

/// A binary format handler registration.
struct Binfmt {
  struct Entry {
    std::string name;
    std::string type;
    std::string offset;
    std::string magic;
    std::string mask;
    std::string flags;
  };
};

/// The agent client. Each operation is one remote call on the agent's SandboxContext service (copy
/// reads a response stream) that blocks until the agent answered. Calls from several threads run
/// concurrently on the one connection. A call the agent fails throws RPCError with the agent's
/// status unchanged, except where an operation documents a translation; after close() or once the
/// connection broke every call throws RPCError. Copies share the connection.
class Vevader final : public VirtualMachineAgent, public SocketRelayAgent {
 public:
  /// The agent's vsock port.
  static constexpr std::uint32_t port = 1024;

  /// Takes ownership of `fd`, a connected stream socket to the agent; the transport closes it.
  /// Throws BoxhavenError `invalidArgument` for a negative descriptor, one that is not open, or
  /// one that is not a socket (which is closed).
  explicit Vevader(int fd);

  /// Which way `copy` moves data.
  enum class CopyDirection { copyIn, copyOut };

  // VirtualMachineAgent
  void standardSetup() override;
  /// Stops new calls at once, waits for calls in flight to finish, then drops the connection.
  /// Closing again does nothing. Must not be called from inside a callback of a call on the same
  /// connection (copy's `onMetadata`): that call is in flight and would be waited for.
  void close() override;
  void filesystemOperation(FilesystemOperation operation, const std::string& path,
                           const std::optional<std::string>& containerID) override;
  std::string getenv(const std::string& key) override;
  void setenv(const std::string& key, const std::string& value) override;
  void mount(const oci::Mount& mount) override;
  void umount(const std::string& path, std::int32_t flags) override;
  void mkdir(const std::string& path, bool all, std::uint32_t perms) override;
  std::int32_t kill(std::int32_t pid, std::int32_t signal) override;
  void sync() override;
  void writeFile(const std::string& path, std::string_view data, WriteFileFlags flags,
                 std::uint32_t mode) override;
  /// Throws BoxhavenError `invalidArgument` before any call when the spec cannot be encoded.
  void createProcess(const std::string& id, const std::optional<std::string>& containerID,
                     std::optional<std::uint32_t> stdinPort,
                     std::optional<std::uint32_t> stdoutPort,
                     std::optional<std::uint32_t> stderrPort,
                     const std::optional<std::string>& ociRuntimePath,
                     const oci::Spec& configuration,
                     const std::optional<std::string>& options) override;
  std::int32_t startProcess(const std::string& id,
                            const std::optional<std::string>& containerID) override;
  void signalProcess(const std::string& id, const std::optional<std::string>& containerID,
                     std::int32_t signal) override;
  void resizeProcess(const std::string& id, const std::optional<std::string>& containerID,
                     std::uint32_t columns, std::uint32_t rows) override;
  /// Timeouts are clamped to 0 .. 100 years. A wait that outlasts `timeoutInSeconds` throws BoxhavenError `timeout` "failed to wait for
  /// process exit within timeout of <n> seconds" with the RPCError as cause; a stop requested
  /// through `stop` cancels the call and throws BoxhavenError `cancelled`.
  using VirtualMachineAgent::waitProcess;
  ExitStatus waitProcess(const std::string& id, const std::optional<std::string>& containerID,
                         std::optional<std::int64_t> timeoutInSeconds,
                         std::stop_token stop) override;
  void deleteProcess(const std::string& id, const std::optional<std::string>& containerID) override;
  void closeProcessStdin(const std::string& id,
                         const std::optional<std::string>& containerID) override;
  void up(const std::string& name, std::optional<std::uint32_t> mtu) override;
  void down(const std::string& name) override;
  void addressAdd(const std::string& name, const InterfaceAddress& address) override;
  void routeAddLink(const std::string& name, const LinkRoute& route) override;
  void routeAddDefault(const std::string& name, const DefaultRoute& route) override;
  /// Validates the name servers first (BoxhavenError `invalidArgument`, nothing sent).
  void configureDNS(const DNS& config, const std::string& location) override;
  void configureHosts(const Hosts& config, const std::string& location) override;
  std::vector<ContainerStatistics> containerStatistics(const std::vector<std::string>& containerIDs,
                                                       StatCategory categories) override;

  // SocketRelayAgent
  void relaySocket(std::uint32_t port, const UnixSocketConfiguration& configuration) override;
  void stopSocketRelay(const UnixSocketConfiguration& configuration) override;

  // Operations of this client only.
  void sysctl(const std::map<std::string, std::string>& settings);
  void setTime(std::int64_t sec, std::int32_t usec);
  void setupEmulator(const std::string& binaryPath, const Binfmt::Entry& configuration);
  /// Mounts the x86-64 translator share at /run/rosetta and registers it for x86-64 binaries.
  void enableRosetta();
  /// Throws BoxhavenError `internalError` "stat: <error>" when the agent reports an error and
  /// `notFound` "stat: path not found '<path>'" when it answers NOT_FOUND.
  Stat stat(const std::string& root, const std::string& path);
  /// Starts a copy whose data travels over the caller's vsock connection on `vsockPort`, and reads
  /// the agent's reports until the stream ends: `onMetadata` is called for each METADATA report
  /// (never when the agent sends none). An error report throws BoxhavenError `internalError`
  /// "copy: <error>", an unknown status "copy: unrecognized response status <n>".
  void copy(CopyDirection direction, const std::string& root, const std::string& path,
            std::uint32_t vsockPort, std::uint32_t mode, bool createParents, bool isArchive,
            const std::function<void(const CopyMetadata&)>& onMetadata);

  /// The transport shared by every copy of one client; defined where the calls are made.
  struct Connection;

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace boxhaven
