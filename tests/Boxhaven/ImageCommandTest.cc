// The `boxhaven image` commands as a real process: pull, list, inspect, tag, rm, gc, and a pull
// killed mid-download.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Boxhaven/Images/ImageStore.h"
#include "BoxhavenOCI/Digest.h"
#include "tests/fixtures/FixtureProcess.h"
#include "tests/fixtures/RegistryFixture.h"
#include "tests/fixtures/ScriptedServer.h"

namespace boxhaven {
namespace {
namespace fs = std::filesystem;
using corvex::testing::RegistryFixture;
using corvex::testing::RegistryMode;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

const std::string kTool = std::string(CORVEX_BINARY_DIR) + "/bin/boxhaven";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    FILE* o = std::freopen(out.c_str(), "w", stdout);
    FILE* e = std::freopen(err.c_str(), "w", stderr);
    if (o == nullptr || e == nullptr) ::_exit(126);
    ::execv(kTool.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

Result tool(const fs::path& dir, const std::vector<std::string>& args) {
  auto out = dir / "out.txt", err = dir / "err.txt";
  pid_t pid = spawn(args, out, err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

TEST(ImageCommandTest, MaintainsTheStore) {
  fs::path dir = corvex::testing::makeTempDir("boxhaven-cli-");
  std::string root = (dir / "root").string();
  RegistryFixture registry(RegistryMode::http);
  auto multi = registry.reference("multi");

  auto r = tool(
      dir, {"image", "pull", multi, "--root", root, "--insecure", "--platform", "linux/arm64"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, multi + " " + registry.images().at("multi").digest + "\n");
  r = tool(dir, {"image", "pull", registry.reference("layers"), "--root", root, "--insecure"});
  ASSERT_EQ(r.status, 0) << r.err;

  r = tool(dir, {"image", "list", "--root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(multi + "\t"), std::string::npos);
  EXPECT_NE(r.out.find(registry.reference("layers") + "\t"), std::string::npos);

  r = tool(dir, {"image", "inspect", multi, "--root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["index"]["manifests"].size(), 2u);
  int present = 0;
  for (const auto& m : doc["manifests"]) {
    if (m.contains("config")) {
      ++present;
      EXPECT_EQ(m["config"]["architecture"], "arm64");
      EXPECT_EQ(m["config"]["config"]["Cmd"][0], "/bin/sh");
    } else {
      EXPECT_TRUE(m["missing"].get<bool>());  // the amd64 manifest was filtered out
    }
  }
  EXPECT_EQ(present, 1);

  r = tool(dir, {"image", "tag", multi, "local/copy:1", "--root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tool(dir, {"image", "rm", multi, "--root", root, "--gc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted 0 blobs, freed 0 bytes\n");  // still named as local/copy:1
  r = tool(dir, {"image", "rm", "local/copy:1", "--root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tool(dir, {"image", "gc", "--root", root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("deleted 4 blobs, freed ", 0), 0u) << r.out;
  ImageStore store(fs::path(root) / "images");
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.calculateOrphanedBlobsSize(), 0u);

  r = tool(dir, {"image", "inspect", "nothing:1", "--root", root});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "boxhaven: notFound: \"image nothing:1 not found\"\n");
  r = tool(dir, {"image", "tag", registry.reference("layers"), "BAD REF", "--root", root});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid reference BAD REF"), std::string::npos);
  r = tool(dir, {"image", "pull", registry.reference("gzip"), "--root", root});
  EXPECT_EQ(r.status, 1);  // https against a plain-HTTP registry
  fs::remove_all(dir);
}

TEST(ImageCommandTest, KilledPullLeavesTheStoreUsable) {
  fs::path dir = corvex::testing::makeTempDir("boxhaven-kill-");
  std::string root = (dir / "root").string();

  // A registry whose layer stalls half-way on the first request and is whole on the second.
  std::string layer(3 * 1024 * 1024, 'k');
  auto layerDigest = oci::SHA256Hasher::hash(layer).digestString();
  std::string config =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  auto configDigest = oci::SHA256Hasher::hash(config).digestString();
  nlohmann::json manifest = {
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config",
       {{"mediaType", "application/vnd.oci.image.config.v1+json"},
        {"digest", configDigest},
        {"size", config.size()}}},
      {"layers", nlohmann::json::array({{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                         {"digest", layerDigest},
                                         {"size", layer.size()}}})}};
  auto manifestText = manifest.dump();
  auto manifestDigest = oci::SHA256Hasher::hash(manifestText).digestString();
  nlohmann::json layerResponse = {{"status", 200}, {"body_repeat", {"k", layer.size()}}};
  auto stalled = layerResponse;
  stalled["stall_after"] = 1024 * 1024;
  nlohmann::json script = {{"routes",
                            {{{"method", "HEAD"},
                              {"path", "/v2/r/manifests/t"},
                              {"responses",
                               {{{"status", 200},
                                 {"headers",
                                  {{"Docker-Content-Digest", manifestDigest},
                                   {"Content-Type", "application/vnd.oci.image.manifest.v1+json"},
                                   {"Content-Length", std::to_string(manifestText.size())}}}}}}},
                             {{"method", "GET"},
                              {"path", "/v2/r/manifests/" + manifestDigest},
                              {"responses", {{{"status", 200}, {"body", manifestText}}}}},
                             {{"method", "GET"},
                              {"path", "/v2/r/blobs/" + configDigest},
                              {"responses", {{{"status", 200}, {"body", config}}}}},
                             {{"method", "GET"},
                              {"path", "/v2/r/blobs/" + layerDigest},
                              {"responses", {stalled, layerResponse}}}}}};
  corvex::testing::ScriptedServer server(script.dump(), false);
  auto reference = server.host() + "/r:t";

  pid_t pid =
      spawn({"image", "pull", reference, "--root", root, "--insecure"}, dir / "o1", dir / "e1");
  // Wait until the layer download has written part of its bytes, then kill the process.
  auto ingest = fs::path(root) / "images" / "content" / "ingest";
  bool partial = false;
  for (int i = 0; i < 400 && !partial; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(ingest, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && it->file_size(ec) >= 512 * 1024) partial = true;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(partial) << slurp(dir / "e1");

  auto r = tool(dir, {"image", "list", "--root", root});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(fs::path(root) / "images" / "content" / "blobs" / "sha256" /
                          layerDigest.substr(7)));

  r = tool(dir, {"image", "pull", reference, "--root", root, "--insecure"});
  ASSERT_EQ(r.status, 0) << r.err;
  ImageStore store(fs::path(root) / "images");
  auto image = store.get(reference, false);
  auto blob = store.contentStore()->get(layerDigest);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->digest().digestString(), layerDigest);
  EXPECT_EQ(image.manifest(oci::Platform("amd64", "linux")).layers[0].digest, layerDigest);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace boxhaven

namespace boxhaven {
namespace {

// The names in one folder of an image, as debugfs lists them (one name a line).
std::string listImageFolder(const fs::path& dir, const fs::path& image, const std::string& folder) {
  auto out = dir / "ls.txt";
  std::string cmd = "debugfs -R 'ls " + folder + "' " + image.string() +
                    " 2>/dev/null | tr -s ' \\t' '\\n' | grep -v '^$' | grep -v '^(' > " +
                    out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return "\n" + slurp(out);
}

TEST(Ext4FromImageCommandTest, BuildsCheckedRootFilesystemsFromTheStore) {
  fs::path dir = corvex::testing::makeTempDir("boxhaven-from-image-");
  std::string root = (dir / "root").string();
  RegistryFixture registry(RegistryMode::http);
  auto layers = registry.reference("layers");
  auto multi = registry.reference("multi");
  ASSERT_EQ(tool(dir, {"image", "pull", layers, "--root", root, "--insecure"}).status, 0);
  ASSERT_EQ(
      tool(dir, {"image", "pull", multi, "--root", root, "--insecure", "--platform", "linux/arm64"})
          .status,
      0);

  // Both layers applied, whiteouts and the opaque folder honoured, for this host's platform.
  auto out = dir / "layers.ext4";
  auto r = tool(dir, {"ext4", "from-image", layers, "--root", root, "--out", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string fsck = "e2fsck -fn " + out.string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(fsck.c_str()), 0);
  auto etcDir = listImageFolder(dir, out, "/etc/dir");
  EXPECT_NE(etcDir.find("\nc\n"), std::string::npos) << etcDir;
  EXPECT_EQ(etcDir.find("\na\n"), std::string::npos) << etcDir;
  auto etc = listImageFolder(dir, out, "/etc");
  EXPECT_NE(etc.find("\nsecond-layer\n"), std::string::npos) << etc;
  EXPECT_EQ(listImageFolder(dir, out, "/tmp").find("\nx\n"), std::string::npos);

  // Another platform of a multi-platform image, named explicitly.
  auto arm = dir / "arm64.ext4";
  r = tool(dir, {"ext4", "from-image", multi, "--root", root, "--out", arm.string(), "--platform",
                 "linux/arm64", "--journal"});
  ASSERT_EQ(r.status, 0) << r.err;
  fsck = "e2fsck -fn " + arm.string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(fsck.c_str()), 0);
  EXPECT_NE(listImageFolder(dir, arm, "/bin").find("\nbusybox\n"), std::string::npos);

  // Refusals: an existing output file is never overwritten; an image not in the store is not
  // fetched; a platform the store lacks fails.
  auto before = fs::file_size(out);
  r = tool(dir, {"ext4", "from-image", layers, "--root", root, "--out", out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("boxhaven: exists: ", 0), 0u) << r.err;
  EXPECT_EQ(fs::file_size(out), before);
  r = tool(dir, {"ext4", "from-image", "nothing:1", "--root", root, "--out",
                 (dir / "none.ext4").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "boxhaven: notFound: \"image nothing:1 not found\"\n");
  EXPECT_FALSE(fs::exists(dir / "none.ext4"));
  r = tool(dir, {"ext4", "from-image", multi, "--root", root, "--out",
                 (dir / "s390x.ext4").string(), "--platform", "linux/s390x"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(tool(dir, {"ext4", "from-image", layers, "--out", "x"}).status, 2);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace boxhaven
