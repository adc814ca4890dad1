// Downloading the kernel file, pinned by its SHA-256 digest, into place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvex {

/// Whether `url` parses as an absolute URL (scheme and, where the scheme needs one, a host).
bool isParseableURL(const std::string& url);

/// Creates `folder` and every missing parent (mode 0777 before the umask). Throws
/// std::system_error naming mkdir and the path.
void makeFolders(const std::filesystem::path& folder);

/// Bounds on one kernel download. The defaults suit real servers; tests shorten them.
struct KernelDownloadLimits {
  /// No bytes for this long (connecting included) ends the download.
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(60);
  /// The whole download, however steadily it trickles, ends after this long.
  std::chrono::milliseconds timeLimit = std::chrono::hours(1);
  /// A body larger than this is refused (kernels are tens of megabytes).
  std::uint64_t maxBytes = std::uint64_t{1} << 30;
};

/// Downloads `url` (http, https or file; redirects followed to http and https only) into a
/// temporary file beside `target`, checks the HTTP status (2xx; file URLs have none) and the
/// SHA-256 digest against `pinnedDigest` (lower-case hex), then gives the file mode 0755 and
/// renames it over `target`, so readers see either no kernel or the whole one. A file URL must
/// name a regular file (a folder, FIFO or device is refused before it is opened for reading). On
/// any failure the temporary file is removed and `target` is untouched. Throws HelperError for a
/// bad status, digest, non-regular file, or a download past `limits`; std::system_error for file
/// errors; std::runtime_error for transport failures.
void downloadKernel(const std::string& url, const std::string& pinnedDigest,
                    const std::filesystem::path& target, const KernelDownloadLimits& limits = {});

/// Removes the temporary files of kernel downloads still running and makes later downloads
/// fail at once; the process calls it right before it exits. Never fails.
void removeKernelDownloadsInProgress() noexcept;

}  // namespace corvex
