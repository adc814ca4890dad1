// The helper's one stateful object: what it knows at run time and how requests reach operations.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "app/helpers/sandbox-macos/JSON.h"
#include "app/helpers/sandbox-macos/Output.h"
#include "app/helpers/sandbox-macos/Settings.h"

namespace boxhaven {
class ImageStore;
class ContainerManager;
class LinuxContainer;
class LinuxProcess;
}  // namespace boxhaven

namespace corvex {

class Helper;

/// An admitted request's claim to run before any later `stopAll()`: the request loop admits each
/// parsed line, and end of input (or a `shutdown`) first waits until every admitted request has
/// either finished or released its ticket. A request releases its ticket right before its first
/// wait on the network, the disk or the runtime, so quick requests (checks, `probe`, error
/// replies) are always answered before the process stops, and slow ones never hold it up.
class RequestTicket {
 public:
  RequestTicket() = default;
  RequestTicket(RequestTicket&& other) noexcept : helper_(std::exchange(other.helper_, nullptr)) {}
  RequestTicket& operator=(RequestTicket&& other) noexcept;
  ~RequestTicket() { release(); }

  /// Gives up the claim; later calls do nothing.
  void release() noexcept;

 private:
  friend class Helper;
  explicit RequestTicket(Helper* helper) : helper_(helper) {}
  Helper* helper_ = nullptr;
};

/// What an operation is given: the request's id and body, and its ticket. An operation must call
/// `ticket.release()` before anything that can block for long (downloads, the runtime, waits on
/// other requests).
struct Request {
  std::int64_t id;
  const JSON& body;
  RequestTicket& ticket;
};

/// Owns the helper's state: its folders, the lazily opened image store and container manager, the
/// running sandboxes, execs and pulls. Thread-safe: every request runs on its own thread and calls
/// `handle`; the state below is guarded by `lock_`, which is never held across I/O or a call into
/// the runtime.
class Helper {
 public:
  /// Ends the process; replaceable for tests and the fuzzer.
  using ExitFunction = std::function<void(int status)>;

  /// How the request loop runs a request.
  enum class Scheduling {
    atOnce,     // answered without waiting (probe, image_cached, malformed requests)
    onThread,   // may run long; waits for a free request thread when all are busy
    ownThread,  // must never queue behind long requests (kill, which waits on the guest agent;
                // shutdown, which waits on other requests): always gets a thread of its own
  };

  /// At exit, a line that moves no byte for this long is dropped: the reader has stopped.
  static constexpr std::chrono::milliseconds kExitStallLimit{5000};

  /// `exitProcess` by default removes unfinished kernel downloads and ends the process.
  Helper(std::filesystem::path root, std::filesystem::path kernelPath, std::string initfsReference,
         Output& out, ExitFunction exitProcess = {}, Settings settings = {});
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  /// Admits one request (see RequestTicket). Called by the request loop before it starts the
  /// request's thread.
  RequestTicket admit();

  /// How `value` (a parsed request line) is to be run.
  static Scheduling schedulingOf(const JSON& value);

  /// Serves one parsed line and writes exactly one line for it, delivered as `delivery` says:
  /// the request-without-id line, an error reply, or the operation's reply. Never throws. A
  /// `shutdown` ends the process after its reply.
  void handle(const JSON& value, RequestTicket ticket = {},
              Output::Delivery delivery = Output::Delivery::wait);

  /// Waits until every admitted request has finished or released its ticket.
  void waitForAdmitted();

  /// Tears down every running sandbox, one after another. Never fails.
  void stopAll();

  /// The "probe" result: "virtualization", "os", "arch", "kernel".
  JSON::Object probe() const;

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::filesystem::path& kernelPath() const noexcept { return kernelPath_; }
  const std::string& initfsReference() const noexcept { return initfsReference_; }
  const Settings& settings() const noexcept { return settings_; }

  /// root/"rootfs"/safeName(image)/"rootfs.ext4": where the built root filesystem of `image` lives.
  std::filesystem::path cachedRootfsPath(const std::string& image) const;

 private:
  friend class RequestTicket;
  using Operation = JSON::Object (Helper::*)(Request&);
  struct OperationEntry {
    const char* name;
    Operation run;
    bool exitsAfterReply;
    Scheduling scheduling;
  };
  static const OperationEntry kOperations[];

  void dispatch(std::int64_t id, const JSON& body, RequestTicket& ticket,
                Output::Delivery delivery);
  void settleOne() noexcept;

  // Operations, one per op; each returns its reply's result keys or throws.
  JSON::Object opProbe(Request& request);
  JSON::Object opEnsureKernel(Request& request);
  JSON::Object opPull(Request& request);
  JSON::Object opImageCached(Request& request);
  JSON::Object opCreate(Request& request);
  JSON::Object opExec(Request& request);
  JSON::Object opKill(Request& request);
  JSON::Object opDestroy(Request& request);
  JSON::Object opShutdown(Request& request);

  // The image pull of "pull" (HelperImages.cc).
  std::shared_ptr<boxhaven::ImageStore> openImageStore();
  void pull(const std::string& reference);
  void fetchAndUnpack(const std::string& reference);

  /// The container manager, created on first use (kernel description, NAT network, init
  /// filesystem). A failure leaves none, so a later create tries again.
  std::shared_ptr<boxhaven::ContainerManager> openManager();
  /// Where machines keep their sockets: a short folder derived from the root folder, so that a
  /// helper on the same root finds what a killed one left.
  std::filesystem::path machineRunRoot() const;

  /// The teardown of one sandbox that `destroy` and `stopAll` share; never fails.
  void teardownSandbox(const std::string& id, std::shared_ptr<boxhaven::LinuxContainer> container);

  const std::filesystem::path root_;
  const std::filesystem::path kernelPath_;
  const std::string initfsReference_;
  Output& out_;
  const ExitFunction exitProcess_;
  const Settings settings_;

  std::mutex lock_;
  std::mutex storeOpening_;  // held while the image store is opened; never taken under lock_
  std::mutex managerOpening_;  // held while the container manager is made; never taken under lock_
  std::shared_ptr<boxhaven::ImageStore> imageStore_;     // guarded by lock_; opened once
  std::shared_ptr<boxhaven::ContainerManager> manager_;  // guarded by lock_; created once
  std::map<std::string, std::shared_ptr<boxhaven::LinuxContainer>> sandboxes_;  // guarded by lock_
  std::set<std::string> creating_;  // guarded by lock_; ids reserved by creates in progress
  std::map<std::int64_t, std::shared_ptr<boxhaven::LinuxProcess>> execs_;  // guarded by lock_
  std::set<std::int64_t> startingExecs_;  // guarded by lock_; exec ids reserved before start
  std::map<std::string, std::shared_future<void>> pulls_;  // guarded by lock_; by reference text
  std::set<std::string> buildingFolders_;  // guarded by lock_; cache folders with a build running
  std::condition_variable folderFreed_;    // signalled (with lock_) when a build ends

  std::mutex admittedLock_;
  std::condition_variable admittedIdle_;
  std::size_t unsettled_ = 0;  // guarded by admittedLock_: admitted tickets not yet released
};

}  // namespace corvex
