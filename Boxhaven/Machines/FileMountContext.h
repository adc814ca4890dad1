// Single host files shared into a container: each becomes a share of its folder plus a bind mount.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Boxhaven/Machines/Mount.h"
#include "BoxhavenOCI/runtime/Spec.h"

namespace boxhaven {

/// What single-file mounts need from preparation until their bind mounts are made.
struct FileMountContext {
  /// The folder under which a file mount's folder share is attached.
  static constexpr const char* kHoldingDestination = "/.file-mount-holding";

  struct PreparedMount {
    std::string hostFilePath;  // the mount's source, unchanged
    std::string containerDestination;
    std::string filename;  // last component of the symlink-resolved source
    std::filesystem::path parentDirectory;
    std::string tag;  // tagHash of parentDirectory
    std::vector<std::string> options;
    std::optional<std::string> guestHoldingPath;
    friend bool operator==(const PreparedMount&, const PreparedMount&) = default;
  };

  std::vector<PreparedMount> preparedMounts;
  std::vector<Mount> transformedMounts;

  /// Replaces each share whose source is an existing non-folder by one share of its folder (one
  /// per folder, without "bind" among its options) and keeps every other mount unchanged, in
  /// order. Throws what resolving a path throws.
  static FileMountContext prepare(const std::vector<Mount>& mounts);

  /// Sets each prepared mount's holding path to "/run/virtiofs/<tag>" from the container's
  /// attached filesystems. Throws BoxhavenError `notFound` "could not find attached filesystem for
  /// file mount <hostFilePath>".
  void resolveHoldingPaths(const std::vector<AttachedFilesystem>& attached);

  /// One bind mount per prepared mount that has a holding path: source holding path + "/" + file
  /// name, options "bind" followed by the file mount's options.
  std::vector<oci::Mount> fileBindMounts() const;

  /// The tags of every prepared mount's folder share.
  std::set<std::string> preparedTags() const;
};

}  // namespace boxhaven
