#include "Boxhaven/Machines/KernelImage.h"

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

namespace {
using Code = BoxhavenError::Code;

oci::Descriptor describe(std::string_view mediaType, const oci::WriteResult& written) {
  oci::Descriptor descriptor;
  descriptor.mediaType = std::string(mediaType);
  descriptor.digest = written.digest.digestString();
  descriptor.size = written.size;
  return descriptor;
}
}  // namespace

Kernel KernelImage::kernel(const SystemPlatform& platform) const {
  const oci::Platform wanted = platform.ociPlatform();
  const oci::Manifest manifest = image_.manifest(wanted);
  if (manifest.layers.empty() || manifest.layers.front().mediaType != mediaType) {
    throw BoxhavenError(Code::notFound,
                        "kernel descriptor for " + wanted.description() + " not found");
  }
  auto content = image_.getContent(manifest.layers.front().digest);
  if (!content) {
    throw BoxhavenError(Code::notFound,
                        "kernel descriptor for " + wanted.description() + " not found");
  }
  return Kernel(content->path(), platform, Kernel::CommandLine(false, 0, {}));
}

KernelImage KernelImage::create(const std::string& reference, const std::vector<Kernel>& binaries,
                                const std::map<std::string, std::string>& labels,
                                ImageStore& imageStore, oci::ContentStore& contentStore) {
  oci::Descriptor indexDescriptor;
  contentStore.ingest([&](const std::filesystem::path& folder) {
    oci::ContentWriter writer(folder);
    oci::Index index;
    index.mediaType = std::string(oci::MediaTypes::index);
    for (const auto& kernel : binaries) {
      const auto layer = describe(mediaType, writer.createFromFile(kernel.path));
      oci::Image config;
      config.architecture = std::string(rawValue(kernel.platform.architecture));
      config.os = std::string(rawValue(kernel.platform.os));
      config.rootfs.type = "layers";
      config.rootfs.diffIDs = {layer.digest};
      oci::Manifest manifest;
      manifest.mediaType = std::string(oci::MediaTypes::imageManifest);
      manifest.config = describe(oci::MediaTypes::imageConfig, writer.create(config));
      manifest.layers = {layer};
      auto manifestDescriptor = describe(oci::MediaTypes::imageManifest, writer.create(manifest));
      manifestDescriptor.platform = kernel.platform.ociPlatform();
      index.manifests.push_back(std::move(manifestDescriptor));
    }
    if (!labels.empty()) index.annotations = labels;
    indexDescriptor = describe(oci::MediaTypes::index, writer.create(index));
  });
  imageStore.create(Image::Description{reference, indexDescriptor});
  try {
    return KernelImage(imageStore.get(reference, false));
  } catch (const BoxhavenError& error) {
    if (error.code() != Code::notFound) throw;
    throw BoxhavenError(Code::notFound, "image for " + reference + " not found",
                        std::current_exception());
  }
}

}  // namespace boxhaven
