// Building a root filesystem from a stored image: its manifest for one platform picks the layer
// blobs, which are replayed in order.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Boxhaven/Images/EXT4Unpacker.h"
#include "Boxhaven/Images/ImageStore.h"
#include "BoxhavenEXT4/Formatter.h"
#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/Types.h"

namespace boxhaven {

namespace {

using archive::Filter;

// The compression a layer media type promises; nothing for types that are not layer archives
// we can read.
std::optional<Filter> layerCompression(std::string_view mediaType) {
  namespace types = oci::MediaTypes;
  if (mediaType == types::imageLayer || mediaType == types::dockerImageLayer) return Filter::none;
  if (mediaType == types::imageLayerGzip || mediaType == types::dockerImageLayerGzip) {
    return Filter::gzip;
  }
  if (mediaType == types::imageLayerZstd || mediaType == types::dockerImageLayerZstd) {
    return Filter::zstd;
  }
  return std::nullopt;
}

}  // namespace

void EXT4Unpacker::unpack(const Image& image, const oci::Platform& platform,
                          const std::filesystem::path& path,
                          const archive::ProgressHandler& progress, std::stop_token stop) const {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    throw BoxhavenError(BoxhavenError::Code::exists,
                        "block device already exists at " + path.string());
  }
  const oci::Manifest manifest = image.manifest(platform);

  std::vector<Layer> layers;
  layers.reserve(manifest.layers.size());
  for (const oci::Descriptor& descriptor : manifest.layers) {
    const std::optional<Filter> compression = layerCompression(descriptor.mediaType);
    if (!compression) {
      // The image file exists (finalised and empty) by the time a layer type is judged, as for
      // every other failure of a build: callers clean up one way only.
      ext4::Formatter(path, 4096, capacityInBytes, journal).close();
      throw BoxhavenError(BoxhavenError::Code::unsupported,
                          "media type " + descriptor.mediaType + " not supported.");
    }
    // getContent checks the digest belongs to the image; the blob stays in the content store
    // and is read in place.
    layers.push_back(Layer{image.getContent(descriptor.digest)->path(), *compression});
  }
  unpack(std::span<const Layer>(layers), path, progress, stop);
}

}  // namespace boxhaven
