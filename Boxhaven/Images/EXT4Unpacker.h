// Builds ext4 root filesystems from layer archives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "BoxhavenArchive/ArchiveReader.h"
#include "BoxhavenArchive/ProgressEvent.h"
#include "BoxhavenEXT4/EXT4.h"

namespace boxhaven {

class Image;
namespace oci {
struct Platform;
}

/// Replays layers, in order, into a new ext4 image. Stateless; each call owns its formatter.
struct EXT4Unpacker {
  /// One layer file and its compression.
  struct Layer {
    std::filesystem::path file;
    archive::Filter compression = archive::Filter::none;
  };

  std::uint64_t capacityInBytes = std::uint64_t{16} << 30;
  std::optional<ext4::JournalConfig> journal;
  /// The ceiling of an image's length (the capacity is the floor): a build whose contents would
  /// take the image past it stops with ext4::Formatter::Error::imageTooLarge and removes the
  /// image file.
  std::uint64_t maxImageSize = std::uint64_t{64} << 30;

  EXT4Unpacker(std::uint64_t capacityInBytes, std::optional<ext4::JournalConfig> journal)
      : capacityInBytes(capacityInBytes), journal(std::move(journal)) {}

  /// Builds an image at `path` from one archive. Throws BoxhavenError(exists) when anything is
  /// already at `path`; any other failure but imageTooLarge leaves a finalised but incomplete
  /// image there.
  void unpack(const std::filesystem::path& archive, archive::Filter compression,
              const std::filesystem::path& path, std::stop_token stop = {}) const;

  /// Builds an image at `path` from several layers applied in order (later layers add, replace
  /// and white out what earlier ones made). With a progress handler, all layers are scanned
  /// first and the totals reported before any replay.
  void unpack(std::span<const Layer> layers, const std::filesystem::path& path,
              const archive::ProgressHandler& progress = {}, std::stop_token stop = {}) const;

  /// Builds an image at `path` from the layers of `image`'s manifest for `platform`, each layer's
  /// compression told by its media type (plain, gzip or zstd, OCI or Docker). Throws
  /// BoxhavenError(exists) when anything is already at `path`, the image's errors when the
  /// manifest or a layer blob is missing, and BoxhavenError(unsupported) "media type <t> not
  /// supported." for any other layer type; every failure after the file was made leaves a
  /// finalised but incomplete image at `path` for the caller to remove.
  void unpack(const Image& image, const oci::Platform& platform, const std::filesystem::path& path,
              const archive::ProgressHandler& progress = {}, std::stop_token stop = {}) const;
};

/// The filter of a layer file, from its first bytes (gzip, zstd, bzip2, xz; none otherwise).
archive::Filter detectCompression(const std::filesystem::path& file);

}  // namespace boxhaven
