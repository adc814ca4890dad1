// A kernel packaged as an image of the image store.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Boxhaven/Images/ImageStore.h"
#include "Boxhaven/Machines/Kernel.h"

namespace boxhaven {

/// An image whose manifests each carry one kernel as their first layer.
class KernelImage {
 public:
  static constexpr const char* mediaType = "application/vnd.vurad.boxhaven.kernel";

  explicit KernelImage(Image image) : image_(std::move(image)) {}

  const Image& image() const noexcept { return image_; }
  const std::string& name() const noexcept { return image_.reference(); }

  /// The kernel for `platform`: its path is the content-store file of the manifest's first layer,
  /// its command line made with debug false, panic 0 and no init arguments. Throws BoxhavenError
  /// `notFound` "kernel descriptor for <platform> not found" when that layer is missing or of
  /// another media type; errors of the image store pass through.
  Kernel kernel(const SystemPlatform& platform) const;

  /// Writes each kernel file as a blob, with an image configuration and a manifest per kernel and
  /// one index over them, and registers the index under `reference` (labels become the index's
  /// annotations). Throws what the stores throw, and BoxhavenError `notFound` "image for
  /// <reference> not found" when the reference cannot be read back.
  static KernelImage create(const std::string& reference, const std::vector<Kernel>& binaries,
                            const std::map<std::string, std::string>& labels,
                            ImageStore& imageStore, oci::ContentStore& contentStore);

 private:
  Image image_;
};

}  // namespace boxhaven
