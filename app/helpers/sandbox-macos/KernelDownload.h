// Downloading the kernel file, pinned by its SHA-256 digest, into place.
#pragma once

#include <filesystem>
#include <string>

namespace corvex {

/// Whether `url` parses as an absolute URL (scheme and, where the scheme needs one, a host).
bool isParseableURL(const std::string& url);

/// Creates `folder` and every missing parent (mode 0777 before the umask). Throws
/// std::system_error naming mkdir and the path.
void makeFolders(const std::filesystem::path& folder);

/// Downloads `url` (http, https or file; redirects followed to http and https only) into a
/// temporary file beside `target`, checks the HTTP status (2xx; file URLs have none) and the
/// SHA-256 digest against `pinnedDigest` (lower-case hex), then gives the file mode 0755 and
/// renames it over `target`, so readers see either no kernel or the whole one. On any failure the
/// temporary file is removed and `target` is untouched. Throws HelperError for a bad status or
/// digest, std::system_error for file errors, std::runtime_error for transport failures.
void downloadKernel(const std::string& url, const std::string& pinnedDigest,
                    const std::filesystem::path& target);

}  // namespace corvex
