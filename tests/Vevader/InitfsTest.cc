// `boxhaven initfs build` writes an OCI layout whose one layer holds the agent at /sbin/vevader and
// the folders it mounts on; skopeo reads it as an image of this host's platform.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(InitfsBuild, WritesTheAgentImageAsAnOCILayout) {
  char templ[] = "/tmp/initfs-test.XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const fs::path dir = templ;
  const std::string tool = std::string(CORVEX_BINARY_DIR) + "/bin/boxhaven";
  const std::string agent = std::string(CORVEX_BINARY_DIR) + "/bin/vevader";
  int status = 0;
  const std::string out =
      run(tool + " initfs build --oci-layout " + (dir / "layout").string() + " --tag v1 --agent " + agent, &status);
  ASSERT_EQ(status, 0) << out;

  const auto index = nlohmann::json::parse(readFile(dir / "layout" / "index.json"));
  ASSERT_EQ(index["manifests"].size(), 1u);
  EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"], "v1");
  const std::string manifestDigest = index["manifests"][0]["digest"];
  const auto manifest = nlohmann::json::parse(
      readFile(dir / "layout" / "blobs" / "sha256" / manifestDigest.substr(7)));
  ASSERT_EQ(manifest["layers"].size(), 1u);
  const std::string layer = manifest["layers"][0]["digest"];
  const fs::path layerPath = dir / "layout" / "blobs" / "sha256" / layer.substr(7);
  EXPECT_EQ(run("sha256sum " + layerPath.string() + " | cut -d' ' -f1"), layer.substr(7) + "\n");

  const std::string listing = run("tar -tvf " + layerPath.string());
  for (const char* folder : {"proc/", "sys/", "dev/", "run/", "tmp/", "etc/", "mnt/"}) {
    EXPECT_NE(listing.find(folder), std::string::npos) << folder << "\n" << listing;
  }
  EXPECT_NE(listing.find("-rwxr-xr-x 0/0"), std::string::npos) << listing;
  run("mkdir -p " + (dir / "x").string() + " && tar -C " + (dir / "x").string() + " -xf " + layerPath.string());
  EXPECT_EQ(readFile(dir / "x" / "sbin" / "vevader"), readFile(agent));

  if (::access("/usr/bin/skopeo", X_OK) == 0) {
    const auto inspected = nlohmann::json::parse(run("skopeo inspect oci:" + (dir / "layout").string() + ":v1"));
    EXPECT_EQ(inspected["Os"], "linux");
    EXPECT_EQ(inspected["Layers"][0], layer);
  }
  // A second tag in the same layout keeps the first.
  ASSERT_EQ((run(tool + " initfs build --oci-layout " + (dir / "layout").string() + " --tag v2 --agent " + agent, &status), status), 0);
  EXPECT_EQ(nlohmann::json::parse(readFile(dir / "layout" / "index.json"))["manifests"].size(), 2u);
  fs::remove_all(dir);
}

}  // namespace
