// "ensure_kernel": download the kernel once, pinned by its digest.
#include <sys/stat.h>

#include <algorithm>

#include "app/helpers/sandbox-macos/Fields.h"
#include "app/helpers/sandbox-macos/Helper.h"
#include "app/helpers/sandbox-macos/HelperError.h"
#include "app/helpers/sandbox-macos/KernelDownload.h"

namespace corvex {

JSON::Object Helper::opEnsureKernel(Request& request) {
  // A kernel that exists is never checked or replaced.
  struct stat info {};
  if (::stat(kernelPath_.c_str(), &info) == 0) return {};

  const std::string url = requireString(request.body, "url");
  std::string pinned = requireString(request.body, "sha256");
  std::transform(pinned.begin(), pinned.end(), pinned.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  if (!isParseableURL(url)) throw HelperError("bad kernel url " + url);

  request.ticket.release();
  makeFolders(kernelPath_.parent_path());
  downloadKernel(url, pinned, kernelPath_, settings_.kernel);
  return {};
}

}  // namespace corvex
