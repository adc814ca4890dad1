// "pull" and "image_cached": the root-filesystem cache under root/"rootfs".
#include <sys/stat.h>

#include "app/helpers/sandbox-macos/Fields.h"
#include "app/helpers/sandbox-macos/Helper.h"
#include "app/helpers/sandbox-macos/NotAvailable.h"

namespace corvex {

JSON::Object Helper::opPull(Request& request) {
  requireString(request.body, "image");
  // Fetching and unpacking need the image store and the ext4 unpacker.
  throw notAvailable("pull");
}

JSON::Object Helper::opImageCached(Request& request) {
  const std::string image = requireString(request.body, "image");
  struct stat info {};
  // Only the finished file counts; the image store is not consulted.
  const bool cached = ::stat(cachedRootfsPath(image).c_str(), &info) == 0;
  return {{"cached", JSON(cached)}};
}

}  // namespace corvex
