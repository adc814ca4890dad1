#include "Boxhaven/Machines/FileMountContext.h"

#include <algorithm>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

FileMountContext FileMountContext::prepare(const std::vector<Mount>& mounts) {
  FileMountContext context;
  std::set<std::string> sharedFolders;
  for (const auto& mount : mounts) {
    std::error_code error;
    const bool isFile = mount.isShare() && std::filesystem::exists(mount.source, error) &&
                        !std::filesystem::is_directory(mount.source, error);
    if (!isFile) {
      context.transformedMounts.push_back(mount);
      continue;
    }
    const std::filesystem::path resolved = std::filesystem::canonical(mount.source);
    PreparedMount prepared;
    prepared.hostFilePath = mount.source;
    prepared.containerDestination = mount.destination;
    prepared.filename = resolved.filename().string();
    prepared.parentDirectory = resolved.parent_path();
    prepared.tag = tagHash(prepared.parentDirectory.string());
    prepared.options = mount.options;
    if (sharedFolders.insert(prepared.tag).second) {
      std::vector<std::string> options;
      std::copy_if(mount.options.begin(), mount.options.end(), std::back_inserter(options),
                   [](const std::string& option) { return option != "bind"; });
      Mount folder = Mount::share(prepared.parentDirectory.string(), kHoldingDestination,
                                  std::move(options), mount.runtimeOptions.options);
      folder.runtimeOptions = mount.runtimeOptions;
      context.transformedMounts.push_back(std::move(folder));
    }
    context.preparedMounts.push_back(std::move(prepared));
  }
  return context;
}

void FileMountContext::resolveHoldingPaths(const std::vector<AttachedFilesystem>& attached) {
  for (auto& prepared : preparedMounts) {
    auto found = std::find_if(attached.begin(), attached.end(), [&](const AttachedFilesystem& fs) {
      return fs.type == "virtiofs" && fs.source == prepared.tag;
    });
    if (found == attached.end()) {
      throw BoxhavenError(
          BoxhavenError::Code::notFound,
          "could not find attached filesystem for file mount " + prepared.hostFilePath);
    }
    prepared.guestHoldingPath = "/run/virtiofs/" + prepared.tag;
  }
}

std::vector<oci::Mount> FileMountContext::fileBindMounts() const {
  std::vector<oci::Mount> mounts;
  for (const auto& prepared : preparedMounts) {
    if (!prepared.guestHoldingPath) continue;
    oci::Mount mount;
    mount.type = "none";
    mount.source = *prepared.guestHoldingPath + "/" + prepared.filename;
    mount.destination = prepared.containerDestination;
    mount.options.push_back("bind");
    mount.options.insert(mount.options.end(), prepared.options.begin(), prepared.options.end());
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::set<std::string> FileMountContext::preparedTags() const {
  std::set<std::string> tags;
  for (const auto& prepared : preparedMounts) tags.insert(prepared.tag);
  return tags;
}

}  // namespace boxhaven
