// "create" and "destroy", and the per-sandbox teardown that stopAll() shares.
#include <sys/stat.h>

#include <climits>
#include <system_error>

#include "Boxhaven/Containers/ContainerManager.h"
#include "Boxhaven/Machines/Kernel.h"
#include "Boxhaven/Network/VmnetNetwork.h"
#include "BoxhavenOCI/Digest.h"
#include "app/helpers/sandbox-macos/CloneFile.h"
#include "app/helpers/sandbox-macos/Fields.h"
#include "app/helpers/sandbox-macos/Helper.h"
#include "app/helpers/sandbox-macos/HelperError.h"

namespace corvex {

namespace {

constexpr std::int64_t kDefaultCpus = 4;
constexpr std::int64_t kDefaultMemoryMiB = 2048;
constexpr const char* kDefaultHostname = "corvex";

// The id names a folder under root/"sessions" and root/"images"/"containers".
bool usableAsFolderName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos && id.size() <= NAME_MAX;
}

struct Share {
  std::string host;
  std::string guest;
  bool readonly = false;
};

// The "mounts" array; a non-array counts as none. A bad element fails only when the container's
// configuration is built, as the manager's create does.
std::optional<std::vector<Share>> readShares(const JSON& request) {
  const JSON* mounts = request.find("mounts");
  if (!mounts || !mounts->arrayValue()) return std::vector<Share>{};
  std::vector<Share> shares;
  for (const JSON& element : *mounts->arrayValue()) {
    const JSON* host = element.objectValue() ? element.find("host") : nullptr;
    const JSON* guest = element.objectValue() ? element.find("guest") : nullptr;
    if (!host || !host->stringValue() || !guest || !guest->stringValue()) return std::nullopt;
    const JSON* readonly = element.find("readonly");
    shares.push_back({*host->stringValue(), *guest->stringValue(),
                      readonly && readonly->boolValue() && *readonly->boolValue()});
  }
  return shares;
}

}  // namespace

std::filesystem::path Helper::machineRunRoot() const {
  std::error_code ignored;
  const auto absolute = std::filesystem::weakly_canonical(root_, ignored);
  const std::string key = boxhaven::oci::SHA256Hasher::hash(absolute.string()).encoded().substr(0, 12);
  return std::filesystem::path("/run/corvex") / key;
}

std::shared_ptr<boxhaven::ContainerManager> Helper::openManager() {
  {
    std::lock_guard guard(lock_);
    if (manager_) return manager_;
  }
  std::lock_guard opening(managerOpening_);
  {
    std::lock_guard guard(lock_);
    if (manager_) return manager_;
  }
  struct stat info {};
  if (::stat(kernelPath_.c_str(), &info) != 0) {
    throw HelperError("no kernel at " + kernelPath_.string() + "; send ensure_kernel first");
  }
  boxhaven::Kernel kernel(kernelPath_, boxhaven::SystemPlatform::native(),
                          boxhaven::Kernel::CommandLine(false, 0, {}));
  auto network = std::make_shared<boxhaven::VmnetNetwork>();
  auto store = openImageStore();
  auto manager = std::make_shared<boxhaven::ContainerManager>(std::move(kernel), initfsReference_, store,
                                                              std::move(network), machineRunRoot());
  std::lock_guard guard(lock_);
  manager_ = manager;
  return manager;
}

JSON::Object Helper::opCreate(Request& request) {
  const std::string id = requireString(request.body, "sandbox");
  const std::string image = requireString(request.body, "image");
  if (!usableAsFolderName(id)) throw HelperError("sandbox id " + id + " is not a folder name");

  // The id is reserved for the whole create, so overlapping creates of one id cannot both run.
  {
    std::lock_guard guard(lock_);
    if (sandboxes_.contains(id) || creating_.contains(id)) {
      throw HelperError("sandbox " + id + " already exists");
    }
    creating_.insert(id);
  }
  struct Reservation {
    Helper& helper;
    const std::string& id;
    ~Reservation() {
      std::lock_guard guard(helper.lock_);
      helper.creating_.erase(id);
    }
  } reservation{*this, id};

  const std::filesystem::path imageFile = cachedRootfsPath(image);
  struct stat info {};
  if (::stat(imageFile.c_str(), &info) != 0) {
    throw HelperError("image " + image + " is not cached; send pull first");
  }

  // The machine's size: a number that is not a whole count of CPUs or MiB the runtime can take is
  // refused before anything is made.
  const std::int64_t cpus = optionalInteger(request.body, "cpus", kDefaultCpus);
  const std::int64_t memoryMiB = optionalInteger(request.body, "memory_mb", kDefaultMemoryMiB);
  if (cpus <= 0 || cpus > 4096) throw HelperError("create cpus must be between 1 and 4096");
  if (memoryMiB <= 0 || memoryMiB > (std::int64_t{1} << 40)) {
    throw HelperError("create memory_mb must be between 1 and 1099511627776");
  }
  const std::string hostname = optionalString(request.body, "hostname").value_or(kDefaultHostname);
  const std::optional<std::vector<Share>> shares = readShares(request.body);
  if (shares) {
    for (const Share& share : *shares) {
      if (!std::filesystem::is_directory(share.host) && !std::filesystem::is_regular_file(share.host)) {
        throw HelperError("share " + share.host + " does not exist");
      }
    }
  }

  request.ticket.release();
  const auto manager = openManager();
  const auto store = openImageStore();
  const boxhaven::Image stored = store->get(image, false);

  const std::filesystem::path session = root_ / "sessions" / id;
  std::error_code ignored;
  std::filesystem::remove_all(session, ignored);
  std::filesystem::create_directories(session);
  const std::filesystem::path disk = session / "rootfs.ext4";
  cloneFile(imageFile, disk);
  std::filesystem::create_directories(manager->containersFolder() / id);

  const boxhaven::Mount rootfs = boxhaven::Mount::block("ext4", disk.string(), "/");
  std::shared_ptr<boxhaven::LinuxContainer> container;
  try {
    container = manager->create(id, stored, rootfs, std::nullopt, true, [&](boxhaven::LinuxContainer::Configuration& c) {
      c.cpus = static_cast<int>(cpus);
      c.memoryInBytes = static_cast<std::uint64_t>(memoryMiB) << 20;
      c.hostname = hostname;
      c.useInit = true;
      c.process.arguments = {"sleep", "infinity"};
      c.process.workingDirectory = "/";
      if (!shares) throw HelperError("a mount needs host and guest");
      for (const Share& share : *shares) {
        c.mounts.push_back(boxhaven::Mount::share(share.host, share.guest,
                                                  share.readonly ? std::vector<std::string>{"ro"}
                                                                 : std::vector<std::string>{}));
      }
      boxhaven::Hosts hosts = boxhaven::Hosts::defaultHosts();
      if (!c.interfaces.empty()) {
        hosts.entries.push_back({c.interfaces.front()->ipv4Address().address().description(), {hostname}, std::nullopt});
      }
      c.hosts = std::move(hosts);
    });
  } catch (...) {
    // The address the manager handed out goes back; the session folder stays for the next try.
    try {
      manager->releaseNetwork(id);
    } catch (...) {
    }
    throw;
  }

  try {
    container->create();
    container->start();
  } catch (...) {
    try {
      container->stop();
    } catch (...) {
    }
    try {
      manager->remove(id);
    } catch (...) {
    }
    std::filesystem::remove_all(session, ignored);
    throw;
  }

  JSON::Object reply;
  if (container->interfaces().empty()) {
    reply["address"] = JSON(nullptr);
  } else {
    reply["address"] = JSON(container->interfaces().front()->ipv4Address().address().description());
  }
  std::lock_guard guard(lock_);
  sandboxes_[id] = std::move(container);
  return reply;
}

JSON::Object Helper::opDestroy(Request& request) {
  const std::string id = requireString(request.body, "sandbox");
  std::shared_ptr<boxhaven::LinuxContainer> container;
  {
    std::lock_guard guard(lock_);
    auto it = sandboxes_.find(id);
    if (it == sandboxes_.end()) return {};
    container = std::move(it->second);
    sandboxes_.erase(it);
  }
  request.ticket.release();
  teardownSandbox(id, std::move(container));
  return {};
}

void Helper::teardownSandbox(const std::string& id, std::shared_ptr<boxhaven::LinuxContainer> container) {
  // Only ids that create admitted reach here, so the session folder is a plain child of
  // root/"sessions". Each step's failure is ignored: the sandbox is gone either way.
  if (container) {
    try {
      container->stop();
    } catch (...) {
    }
  }
  std::shared_ptr<boxhaven::ContainerManager> manager;
  {
    std::lock_guard guard(lock_);
    manager = manager_;
  }
  if (manager) {
    try {
      manager->remove(id);
    } catch (...) {
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_ / "sessions" / id, ignored);
}

}  // namespace corvex
