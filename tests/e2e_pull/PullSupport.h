// Support for the pull tests: the real registry over HTTPS with the test images, a helper that
// trusts its CA, and readers of the built ext4 files (e2fsck, debugfs).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/HelperProcess.h"
#include "tests/fixtures/FixtureProcess.h"

namespace corvex::e2e {

/// Debian's registry on a free port, over HTTPS with a CA made for it, holding the shared test
/// images under "test/busybox" (tags gzip, zstd, plain, layers, docker, multi). Unlike the shared
/// fixture class it also exposes the registry's access log and storage folder, which these tests
/// count requests in and damage blobs in.
class PullRegistry {
 public:
  /// `https` false serves plain HTTP instead (no CA).
  explicit PullRegistry(bool https = true);
  ~PullRegistry();
  PullRegistry(const PullRegistry&) = delete;
  PullRegistry& operator=(const PullRegistry&) = delete;

  const std::string& host() const { return host_; }  // "127.0.0.1:<port>"
  const std::string& caFile() const { return caFile_; }
  /// "<host>/test/busybox:<tag>".
  std::string reference(const std::string& tag) const { return host_ + "/test/busybox:" + tag; }
  /// The digest of the root document pushed under `tag`.
  std::string digest(const std::string& tag) const { return images_.at(tag); }

  /// Builds (once per build folder) and pushes an extra image as `name` ("repository:tag"):
  /// "big" (256 MiB of files in a 7 MiB layer), "big2" (the same shape with other bytes and
  /// /etc/variant holding "2") or "broken" (a layer that is not a tar archive).
  void push(const std::string& kind, const std::string& name) const;

  /// How many access-log lines contain `needle`, once the count has stopped changing.
  int countRequests(std::string_view needle) const;
  /// The path of a blob's data file in the registry's storage.
  std::filesystem::path blobFile(const std::string& digest) const;

 private:
  std::string workDir_;
  std::string logsDir_;
  std::unique_ptr<testing::FixtureProcess> process_;
  std::string host_;
  std::string caFile_;
  std::map<std::string, std::string> images_;
};

/// The "pull" request line for `image`.
inline nlohmann::json pullRequest(int id, const std::string& image) {
  return {{"id", id}, {"op", "pull"}, {"image", image}};
}

/// A helper on fresh folders under `dir` that trusts the registry's CA.
std::unique_ptr<HelperProcess> startHelper(const std::filesystem::path& dir,
                                           const PullRegistry& registry);

/// The cache folder name the helper uses for an ASCII reference.
std::string cacheName(std::string_view reference);

/// root/"rootfs"/name/file.
std::filesystem::path cacheFile(const std::filesystem::path& root, std::string_view reference,
                                const char* file = "rootfs.ext4");

/// Runs a command (no shell) and returns its exit status and stdout.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult runCommand(const std::vector<std::string>& argv);

/// What debugfs says about one path in an ext4 image.
struct ImageEntry {
  bool exists = false;
  std::string type;  // "regular", "directory", "symlink", ...
  std::uint64_t size = 0;
  std::string linkTarget;
};
ImageEntry statInImage(const std::filesystem::path& image, const std::string& path);
/// A regular file's bytes, read out with debugfs.
std::string readFromImage(const std::filesystem::path& image, const std::string& path);
/// The names in a directory (without "." and "..").
std::vector<std::string> listInImage(const std::filesystem::path& image, const std::string& path);

/// The whole of a host file.
std::string readHostFile(const std::filesystem::path& path);

/// Polls until `path` exists; false when it does not within `timeout`.
bool waitForPath(const std::filesystem::path& path, std::chrono::milliseconds timeout);

}  // namespace corvex::e2e
