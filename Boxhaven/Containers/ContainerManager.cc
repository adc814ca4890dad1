#include "Boxhaven/Containers/ContainerManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "Boxhaven/Images/EXT4Unpacker.h"
#include "BoxhavenEXT4/Formatter.h"
#include "Boxhaven/Machines/LocalMachineBackend.h"
#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

namespace {

using Code = BoxhavenError::Code;

Mount initMount(const std::filesystem::path& file) { return Mount::block("ext4", file.string(), "/", {"ro"}); }

void createFolders(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw std::system_error(error, "mkdir(" + folder.string() + ")");
}

}  // namespace

InitImage InitImage::get(ImageStore& store, const std::string& reference) {
  try {
    return InitImage{store.get(reference, false)};
  } catch (const BoxhavenError& e) {
    if (!e.isCode(Code::notFound)) throw;
  }
  return InitImage{store.get(reference, true)};
}

Mount InitImage::initBlock(const std::filesystem::path& file, const SystemPlatform& platform) const {
  std::error_code error;
  if (std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::not_found) {
    throw BoxhavenError(Code::exists, "block device already exists at " + file.string());
  }
  const std::filesystem::path partial = file.string() + ".partial-" + std::to_string(::getpid());
  std::filesystem::remove(partial, error);
  try {
    EXT4Unpacker(kCapacity, std::nullopt).unpack(image, platform.ociPlatform(), partial);
    std::filesystem::rename(partial, file);
  } catch (...) {
    std::filesystem::remove(partial, error);
    throw;
  }
  return initMount(file);
}

ContainerManager::ContainerManager(Kernel kernel, const std::string& initfsReference,
                                   std::shared_ptr<ImageStore> imageStore, std::shared_ptr<Network> network,
                                   std::filesystem::path runRoot, std::shared_ptr<Logger> logger)
    : imageStore_(std::move(imageStore)), network_(std::move(network)), logger_(std::move(logger)) {
  createFolders(containersFolder());
  const std::filesystem::path file = imageStore_->path() / "initfs.ext4";
  Mount initfs = initMount(file);
  try {
    initfs = InitImage::get(*imageStore_, initfsReference).initBlock(file, SystemPlatform::native());
  } catch (const BoxhavenError& e) {
    // A file from an earlier run is reused as it is, even when the image has changed since.
    if (!e.isCode(Code::exists)) throw;
  }
  vmm_ = std::make_shared<LocalMachineBackend>(std::move(kernel), std::move(initfs), std::move(runRoot), logger_);
}

ContainerManager::ContainerManager(std::shared_ptr<VirtualMachineManager> vmm, std::shared_ptr<ImageStore> imageStore,
                                   std::shared_ptr<Network> network, std::shared_ptr<Logger> logger)
    : imageStore_(std::move(imageStore)), vmm_(std::move(vmm)), network_(std::move(network)), logger_(std::move(logger)) {
  createFolders(containersFolder());
}

std::shared_ptr<LinuxContainer> ContainerManager::create(
    const std::string& id, const Image& image, Mount rootfs, std::optional<Mount> writableLayer, bool networking,
    const std::function<void(LinuxContainer::Configuration&)>& configure) {
  const oci::Image imageConfig = image.config(SystemPlatform::native().ociPlatform());
  LinuxContainer::Configuration config;
  if (imageConfig.config) config.process = LinuxProcessConfiguration::fromImageConfig(*imageConfig.config);
  if (networking && network_) {
    if (std::shared_ptr<Interface> interface = network_->createInterface(id)) {
      const auto gateway = interface->ipv4Gateway();
      config.interfaces = {interface};
      if (!gateway) throw BoxhavenError(Code::invalidState, "missing ipv4 gateway for container " + id);
      config.dns = DNS{{gateway->description()}, std::nullopt, {}, {}};
    }
  }
  config.bootLog = BootLog::file(containersFolder() / id / "bootlog.log", true);
  if (configure) configure(config);
  return std::make_shared<LinuxContainer>(id, std::move(rootfs), std::move(writableLayer), vmm_, std::move(config),
                                          logger_);
}

std::shared_ptr<LinuxContainer> ContainerManager::create(
    const std::string& id, const Image& image, std::uint64_t rootfsSizeInBytes,
    std::optional<std::uint64_t> writableLayerSizeInBytes, bool readOnly, bool networking,
    const std::function<void(LinuxContainer::Configuration&)>& configure) {
  const std::filesystem::path folder = containersFolder() / id;
  if (::mkdir(folder.c_str(), 0755) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkdir(" + folder.string() + ")");
  }
  // A file whose build fails would be an incomplete filesystem: it goes.
  auto buildOrRemove = [](const std::filesystem::path& file, const std::function<void()>& build) {
    try {
      build();
    } catch (...) {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      throw;
    }
  };
  const std::filesystem::path rootfsFile = folder / "rootfs.ext4";
  std::error_code error;
  if (!std::filesystem::exists(rootfsFile, error)) {
    buildOrRemove(rootfsFile, [&] {
      EXT4Unpacker(rootfsSizeInBytes, std::nullopt).unpack(image, SystemPlatform::native().ociPlatform(), rootfsFile);
    });
  }
  Mount rootfs = Mount::block("ext4", rootfsFile.string(), "/", readOnly ? std::vector<std::string>{"ro"}
                                                                          : std::vector<std::string>{});
  std::optional<Mount> writable;
  if (writableLayerSizeInBytes) {
    const std::filesystem::path writableFile = folder / "writable.ext4";
    if (std::filesystem::symlink_status(writableFile, error).type() != std::filesystem::file_type::not_found) {
      throw BoxhavenError(Code::exists, "filesystem already exists at " + writableFile.string());
    }
    buildOrRemove(writableFile, [&] {
      ext4::Formatter formatter(writableFile, 4096, *writableLayerSizeInBytes);
      formatter.close();
    });
    writable = Mount::block("ext4", writableFile.string(), "/");
  }
  return create(id, image, std::move(rootfs), std::move(writable), networking, configure);
}

std::shared_ptr<LinuxContainer> ContainerManager::create(
    const std::string& id, const std::string& reference, std::uint64_t rootfsSizeInBytes,
    std::optional<std::uint64_t> writableLayerSizeInBytes, bool readOnly, bool networking,
    const std::function<void(LinuxContainer::Configuration&)>& configure) {
  const Image image = imageStore_->get(reference, true);
  return create(id, image, rootfsSizeInBytes, writableLayerSizeInBytes, readOnly, networking, configure);
}

void ContainerManager::remove(const std::string& id) {
  releaseNetwork(id);
  const std::filesystem::path folder = containersFolder() / id;
  std::error_code error;
  if (std::filesystem::symlink_status(folder, error).type() == std::filesystem::file_type::not_found) {
    throw std::system_error(ENOENT, std::generic_category(), "remove(" + folder.string() + ")");
  }
  std::filesystem::remove_all(folder, error);
  if (error) throw std::system_error(error, "remove(" + folder.string() + ")");
}

void ContainerManager::releaseNetwork(const std::string& id) {
  if (network_) network_->releaseInterface(id);
}

}  // namespace boxhaven
