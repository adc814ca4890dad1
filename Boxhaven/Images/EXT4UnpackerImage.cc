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

  // The image's documents are read once for every layer: a manifest may list thousands.
  std::vector<Filter> compressions;
  std::vector<std::string> digests;
  const oci::Descriptor* unsupported = nullptr;
  for (const oci::Descriptor& descriptor : manifest.layers) {
    const std::optional<Filter> compression = layerCompression(descriptor.mediaType);
    if (!compression) {
      unsupported = &descriptor;
      break;
    }
    compressions.push_back(*compression);
    digests.push_back(descriptor.digest);
  }
  // getContents checks each digest belongs to the image; the blobs stay in the content store
  // and are read in place.
  const auto contents = image.getContents(digests);
  if (unsupported) {
    // The image file exists (finalised and empty) by the time a layer type is judged, as for
    // every other failure of a build: callers clean up one way only.
    ext4::Formatter(path, 4096, capacityInBytes, journal, maxImageSize).close();
    throw BoxhavenError(BoxhavenError::Code::unsupported,
                        "media type " + unsupported->mediaType + " not supported.");
  }
  std::vector<Layer> layers;
  layers.reserve(contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    layers.push_back(Layer{contents[i]->path(), compressions[i]});
  }
  unpack(std::span<const Layer>(layers), path, progress, stop);
}

}  // namespace boxhaven
