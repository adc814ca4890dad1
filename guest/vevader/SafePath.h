// Paths inside a container root, resolved without ever leaving it: every component, symbolic links
// included, is resolved by the kernel as if the root were "/" (openat2 RESOLVE_IN_ROOT).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "BoxhavenExtras/UniqueFd.h"

namespace boxhaven::vevader {

/// The guest path of container `id`'s root filesystem.
std::string containerRoot(const std::string& id);

/// Throws BoxhavenError `invalidArgument` unless `id` is a usable container or process ID (1-64
/// letters, digits, '.', '_' or '-', not "." or "..").
void checkIdentifier(const std::string& id, const char* what);

/// A machine path split into the container root that holds it and the rest, when it lies inside
/// one ("/run/container/<id>/rootfs/...").
struct RootedPath {
  std::string root;      // the container root, or "/" for a plain machine path
  std::string relative;  // relative to `root`, never starting with '/'
};
RootedPath splitRootedPath(const std::string& path);

/// Opens `path` as a directory (O_PATH). Throws std::system_error.
UniqueFd openDirectory(const std::string& path);

/// openat2 of `relative` below `rootFd` with RESOLVE_IN_ROOT. Throws std::system_error naming
/// `relative`.
UniqueFd openInRoot(int rootFd, std::string_view relative, int flags, mode_t mode = 0);

/// Creates every missing directory of `relative` below `rootFd` (mode `mode`) and opens the last
/// one (O_PATH). Throws std::system_error.
UniqueFd makeDirectoriesInRoot(int rootFd, std::string_view relative, mode_t mode);

/// Writes `data` to `relative` below `rootFd`: truncating or appending, creating the file with
/// `mode` when `create` is set and its parent folders when `createParents` is set.
void writeFileInRoot(int rootFd, std::string_view relative, std::string_view data, mode_t mode,
                     bool create, bool append, bool createParents);

}  // namespace boxhaven::vevader
