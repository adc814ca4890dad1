// Containers made from images: the init filesystem, the machine manager and the host network.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Boxhaven/Containers/LinuxContainer.h"
#include "Boxhaven/Images/ImageStore.h"
#include "Boxhaven/Machines/Kernel.h"
#include "Boxhaven/Machines/Mount.h"
#include "Boxhaven/Machines/SystemPlatform.h"
#include "Boxhaven/Network/Network.h"

namespace boxhaven {

/// The init filesystem: an ext4 image holding the guest agent, attached read-only to every
/// machine.
struct InitImage {
  static constexpr std::uint64_t kCapacity = std::uint64_t{512} << 20;
  Image image;

  /// The store's image of `reference`, pulled (every platform, no credentials) when the store
  /// lacks it. Errors of the lookup other than notFound, and of the pull, pass through.
  static InitImage get(ImageStore& store, const std::string& reference);

  /// Unpacks the image for `platform` into a new 512 MiB ext4 file at `file` (written under a
  /// temporary name beside it and renamed, so a half-built file is never seen) and returns its
  /// read-only block mount. Throws BoxhavenError `exists` "block device already exists at <path>"
  /// when the file is there, and the unpacker's errors.
  Mount initBlock(const std::filesystem::path& file, const SystemPlatform& platform) const;
};

/// Makes containers from images and removes what they leave. One object is shared by every
/// caller; thread-safe (the network guards its own allocations).
class ContainerManager {
 public:
  /// Creates root/"containers", prepares root/"initfs.ext4" from the init image once (an existing
  /// file is reused as it is) and a local machine backend over `kernel` and that file, whose
  /// machines keep their sockets under `runRoot`. `root` is the image store's folder. Throws the
  /// errors of the pull, the unpacker, the file system and the backend.
  ContainerManager(Kernel kernel, const std::string& initfsReference, std::shared_ptr<ImageStore> imageStore,
                   std::shared_ptr<Network> network, std::filesystem::path runRoot,
                   std::shared_ptr<Logger> logger = nullptr);
  /// Takes any machine manager.
  ContainerManager(std::shared_ptr<VirtualMachineManager> vmm, std::shared_ptr<ImageStore> imageStore,
                   std::shared_ptr<Network> network, std::shared_ptr<Logger> logger = nullptr);

  /// A container for `image` on `rootfs`, in state initialized. Its configuration starts from
  /// the defaults, takes the image's process, with `networking` one interface of the network and
  /// its gateway as the only name server, and a boot log at root/"containers"/id/"bootlog.log"
  /// (the folder must exist); then `configure` may change anything. Throws BoxhavenError
  /// `invalidState` "missing ipv4 gateway for container <id>", the container's checks, and the
  /// errors of the image, the network and `configure`.
  std::shared_ptr<LinuxContainer> create(const std::string& id, const Image& image, Mount rootfs,
                                         std::optional<Mount> writableLayer, bool networking,
                                         const std::function<void(LinuxContainer::Configuration&)>& configure);
  /// The size-based forms: make root/"containers"/id (which must not exist), unpack the image's
  /// layers for this host's platform into "rootfs.ext4" there with `rootfsSizeInBytes` capacity
  /// (an existing file is reused; "ro" with `readOnly`), format an empty ext4 "writable.ext4" of at
  /// least `writableLayerSizeInBytes` when given (BoxhavenError `exists` "filesystem already exists
  /// at <path>" when there is one), then continue as the form above. A file these forms were
  /// building when they failed is removed.
  std::shared_ptr<LinuxContainer> create(const std::string& id, const Image& image, std::uint64_t rootfsSizeInBytes,
                                         std::optional<std::uint64_t> writableLayerSizeInBytes, bool readOnly,
                                         bool networking,
                                         const std::function<void(LinuxContainer::Configuration&)>& configure);
  /// The same for the image of `reference`, pulled into the store when it is missing.
  std::shared_ptr<LinuxContainer> create(const std::string& id, const std::string& reference,
                                         std::uint64_t rootfsSizeInBytes,
                                         std::optional<std::uint64_t> writableLayerSizeInBytes, bool readOnly,
                                         bool networking,
                                         const std::function<void(LinuxContainer::Configuration&)>& configure);
  /// Releases the container's address, then removes root/"containers"/id (a missing folder is
  /// the file system's error).
  void remove(const std::string& id);
  /// Releases the container's address only.
  void releaseNetwork(const std::string& id);

  const std::shared_ptr<VirtualMachineManager>& vmm() const noexcept { return vmm_; }
  const std::shared_ptr<Network>& network() const noexcept { return network_; }
  std::filesystem::path containersFolder() const { return imageStore_->path() / "containers"; }

 private:
  std::shared_ptr<ImageStore> imageStore_;
  std::shared_ptr<VirtualMachineManager> vmm_;
  std::shared_ptr<Network> network_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace boxhaven
