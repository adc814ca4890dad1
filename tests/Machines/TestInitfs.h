// A test init filesystem carrying the test agent, and small ext4 images, for the machine tests
// and the machine benchmark.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace boxhaven::testing {

/// A fresh folder under /tmp with a short name, removed when destroyed.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The test init filesystem (built once per process with our ext4 formatter): the test agent at
/// `agentPath` as /sbin/vevader, the shared libraries it loads, and the folders the backend mounts
/// on.
const std::filesystem::path& testInitfs(const std::filesystem::path& agentPath = TEST_AGENT_PATH);

/// Builds an ext4 image at `path` holding the given files (path in image -> contents).
void buildImage(const std::filesystem::path& path,
                const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace boxhaven::testing
