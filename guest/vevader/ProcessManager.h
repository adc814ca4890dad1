// The processes the agent runs on request, by (container ID, process ID), and the containers
// their first processes made. Creating prepares a child that waits before exec; starting releases
// it; the reaper reports how it ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "guest/vevader/Reaper.h"
#include "guest/vevader/Transport.h"
#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven::vevader {

struct ManagedProcess;
struct Container;

/// What CreateProcess asks for.
struct CreateRequest {
  std::string id;
  std::optional<std::string> containerID;
  std::optional<std::uint32_t> stdinPort;
  std::optional<std::uint32_t> stdoutPort;
  std::optional<std::uint32_t> stderrPort;
  std::string configuration;  // the runtime spec as JSON
};

class ProcessManager {
 public:
  /// `safeForm`: containers share the machine's kernel with the host (local machine backend), so
  /// each gets a user namespace with an idmapped root and the default seccomp filter.
  ProcessManager(const Transport& transport, Reaper& reaper, bool safeForm);
  ~ProcessManager();

  /// Prepares the process and dials its streams back; nothing is left behind when it fails.
  /// Throws BoxhavenError: `invalidArgument` (bad ID, spec or field), `exists` (ID in use),
  /// `notFound` (unknown container, missing root or program); std::system_error with
  /// ECONNREFUSED when a stream port has no listener.
  void create(const CreateRequest& request);
  /// Releases the prepared process to exec; returns its pid in the machine.
  pid_t start(const std::string& id, const std::optional<std::string>& containerID);
  /// Waits until the process has exited; `cancelled` is asked periodically and ends the wait with
  /// BoxhavenError `cancelled` when it returns true.
  ExitRecord wait(const std::string& id, const std::optional<std::string>& containerID,
                  const std::function<bool()>& cancelled);
  /// Sends `signal`; a process that already exited is left alone.
  void signal(const std::string& id, const std::optional<std::string>& containerID, int signal);
  /// Sets the terminal size. Throws `invalidState` for a process without a terminal.
  void resize(const std::string& id, const std::optional<std::string>& containerID,
              std::uint32_t rows, std::uint32_t columns);
  /// Ends the process's standard input once the bytes already received reached it.
  void closeStdin(const std::string& id, const std::optional<std::string>& containerID);
  /// Kills the process if it still runs and frees everything it held; a container's first
  /// process takes the container with it.
  void remove(const std::string& id, const std::optional<std::string>& containerID);

 private:
  using Key = std::pair<std::string, std::string>;
  std::shared_ptr<ManagedProcess> find(const std::string& id,
                                       const std::optional<std::string>& containerID);
  void spawn(ManagedProcess& process, class ProcessPlan& plan, Container* container,
             bool joining);

  const Transport& transport_;
  Reaper& reaper_;
  const bool safeForm_;
  UniqueFd devNull_;
  UniqueFd ownPidNamespace_;

  std::mutex mutex_;
  // Both guarded by mutex_. A null process is an ID reserved by a creation in progress.
  std::map<Key, std::shared_ptr<ManagedProcess>> processes_;
  std::map<std::string, std::shared_ptr<Container>> containers_;
  std::set<std::uint32_t> usedSlots_;  // guarded by mutex_: host id ranges of user namespaces
};

}  // namespace boxhaven::vevader
