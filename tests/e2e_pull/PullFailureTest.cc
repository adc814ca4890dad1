// Pulls that fail leave nothing behind, and a build cut off by a killed helper is redone by the
// next pull.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "BoxhavenOCI/Digest.h"
#include "tests/BoxhavenOCI/ScriptedRegistry.h"
#include "tests/e2e_pull/PullSupport.h"
#include "tests/fixtures/ScriptedServer.h"

namespace corvex::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kPullTimeout = 180s;

// Overwrites bytes in the middle of the registry's copy of the first layer of `tag`, keeping its
// size, so the registry serves content that no longer matches its digest.
void damageFirstLayer(const PullRegistry& registry, const std::string& tag) {
  const json manifest = json::parse(readHostFile(registry.blobFile(registry.digest(tag))));
  const fs::path layer = registry.blobFile(manifest.at("layers").at(0).at("digest"));
  std::fstream file(layer, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(fs::file_size(layer) / 2));
  file.write("corrupted", 9);
}

struct FailureCase {
  const char* name;
  // Prepares the registry and returns the reference to pull and the expected error text.
  std::function<std::pair<std::string, std::string>(const PullRegistry&)> setUp;
  bool exactText;  // otherwise the text must contain the expected part
  bool trustRegistry = true;
};

TEST(PullFailures, AFailedPullAnswersTheErrorAndLeavesNoRootfs) {
  const FailureCase cases[] = {
      {"unknown tag",
       [](const PullRegistry& r) {
         return std::pair{r.reference("nope"),
                          "HTTP request to https://" + r.host() +
                              "/v2/test/busybox/manifests/nope failed with response: 404 Not "
                              "Found. Reason: Unknown"};
       },
       true},
      {"registry down",
       [](const PullRegistry&) {
         return std::pair{"127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/test/busybox:gzip",
                          std::string("Couldn't connect to server")};
       },
       false},
      {"layer damaged in the registry",
       [](const PullRegistry& r) {
         damageFirstLayer(r, "plain");
         return std::pair{r.reference("plain"), std::string("internalError: \"digest mismatch\"")};
       },
       true},
      {"layer that is not a tar archive",
       [](const PullRegistry& r) {
         r.push("broken", "test/busybox:broken");
         return std::pair{r.reference("broken"), std::string("Unrecognized archive format")};
       },
       false},
      {"registry certificate not trusted",
       [](const PullRegistry& r) {
         return std::pair{r.reference("gzip"), std::string("SSL certificate problem")};
       },
       false, false},
  };
  PullRegistry registry;
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto [reference, expected] = c.setUp(registry);
    std::unique_ptr<HelperProcess> helper;
    if (c.trustRegistry) {
      helper = startHelper(dir.path(), registry);
    } else {
      helper = std::make_unique<HelperProcess>(dir.path() / "root", dir.path() / "vmlinux");
    }
    const json reply = helper->call(pullRequest(1, reference), kPullTimeout);
    EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
    const std::string error = reply.value("error", "");
    if (c.exactText) {
      EXPECT_EQ(error, expected);
    } else {
      EXPECT_NE(error.find(expected), std::string::npos) << error;
    }
    const fs::path folder = cacheFile(dir.path() / "root", reference).parent_path();
    EXPECT_FALSE(fs::exists(folder / "rootfs.ext4"));
    EXPECT_FALSE(fs::exists(folder / "rootfs.partial.ext4"));
    EXPECT_EQ(helper->call({{"id", 2}, {"op", "image_cached"}, {"image", reference}}),
              (json{{"id", 2}, {"ok", true}, {"cached", false}}));
  }
}

TEST(PullFailures, PlainHttpRegistryIsNotUsed) {
  TempDir dir;
  PullRegistry plain(/*https=*/false);
  auto helper = startHelper(dir.path(), plain);
  const std::string reference = plain.reference("gzip");
  const json reply = helper->call(pullRequest(1, reference), kPullTimeout);
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  EXPECT_EQ(plain.countRequests("/v2/test/busybox/manifests/gzip"), 0);
  EXPECT_FALSE(fs::exists(cacheFile(dir.path() / "root", reference)));
}

TEST(PullFailures, StalePartialFilesAreReplacedByOneCompleteBuild) {
  TempDir dir;
  PullRegistry registry;
  registry.push("big", "test/busybox:big");
  const fs::path root = dir.path() / "root";

  // A leftover that is not even a filesystem.
  const std::string small = registry.reference("gzip");
  fs::create_directories(cacheFile(root, small).parent_path());
  std::ofstream(cacheFile(root, small, "rootfs.partial.ext4")) << "left over";

  // A helper killed in the middle of a build.
  const std::string big = registry.reference("big");
  const fs::path partial = cacheFile(root, big, "rootfs.partial.ext4");
  {
    auto killed = startHelper(dir.path(), registry);
    killed->send(pullRequest(1, big));
    ASSERT_TRUE(waitForPath(partial, kPullTimeout)) << "the build never started";
    ::kill(killed->pid(), SIGKILL);
    ASSERT_TRUE(killed->waitExit(10s).has_value());
  }
  ASSERT_FALSE(fs::exists(cacheFile(root, big))) << "the build finished before the kill";
  ASSERT_TRUE(fs::exists(partial));

  auto helper = startHelper(dir.path(), registry);
  EXPECT_EQ(helper->call({{"id", 1}, {"op", "image_cached"}, {"image", big}}),
            (json{{"id", 1}, {"ok", true}, {"cached", false}}));
  for (const auto& [id, reference] : {std::pair{2, small}, std::pair{3, big}}) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(helper->call(pullRequest(id, reference), kPullTimeout),
              (json{{"id", id}, {"ok", true}}));
    const fs::path image = cacheFile(root, reference);
    EXPECT_FALSE(fs::exists(cacheFile(root, reference, "rootfs.partial.ext4")));
    EXPECT_EQ(runCommand({"e2fsck", "-fn", image.string()}).status, 0);
    EXPECT_EQ(readFromImage(image, "/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n");
  }
  for (int i = 0; i < 4; ++i) {
    const ImageEntry part = statInImage(cacheFile(root, big), "/big/part" + std::to_string(i));
    EXPECT_EQ(part.type, "regular");
    EXPECT_EQ(part.size, 64u << 20);
  }
}

TEST(PullFailures, StalledRegistriesFailEveryOverlappingPull) {
  using boxhaven::oci::testing::ScriptBuilder;
  struct Case {
    const char* name;
    std::function<void(ScriptBuilder&)> script;
    std::string stalledPath;
  };
  const std::string layer(2 * 1024 * 1024, 'L');
  const std::string layerDigest = boxhaven::oci::SHA256Hasher::hash(layer).digestString();
  const Case cases[] = {
      {"tag never resolved",
       [](ScriptBuilder& s) {
         s.route("HEAD", "/v2/r/manifests/t", json::array({{{"stall_headers", true}}}));
       },
       "/v2/r/manifests/t"},
      {"layer stops mid-body",
       [&](ScriptBuilder& s) {
         // The layer's route is answered from the last one added: a body that stops.
         const auto manifest = s.image(boxhaven::oci::Platform::current().architecture(), layer);
         s.route("GET", "/v2/r/blobs/" + layerDigest,
                 json::array({{{"status", 200}, {"body", layer}, {"stall_after", 100000}}}));
         s.tag("t", manifest);
       },
       "/v2/r/blobs/" + layerDigest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBuilder script;
    c.script(script);
    // Routes are matched first to last; put the stalled layer before the good one.
    json routes = json::parse(script.json())["routes"];
    std::stable_sort(routes.begin(), routes.end(), [](const json& a, const json& b) {
      return a["responses"][0].contains("stall_after") &&
             !b["responses"][0].contains("stall_after");
    });
    testing::ScriptedServer server(json{{"routes", routes}}.dump(), /*tls=*/true);
    TempDir dir;
    HelperProcess::Options options;
    options.arguments = {"--root",   (dir.path() / "root").string(),
                         "--kernel", (dir.path() / "vmlinux").string(),
                         "--initfs", "localhost/initfs:test"};
    options.environment = {"SSL_CERT_FILE=" + server.caFile(), "CORVEX_REGISTRY_STALL_SECONDS=1"};
    HelperProcess helper(options);
    const std::string reference = server.host() + "/r:t";
    helper.write(pullRequest(1, reference).dump() + "\n" + pullRequest(2, reference).dump() + "\n");
    const json first = helper.readJson(60s);
    const json second = helper.readJson(60s);
    for (const json& reply : {first, second}) {
      EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
      const std::string error = reply.value("error", "");
      EXPECT_NE(error.find(c.stalledPath + ": transfer stalled: no data for 1 s"),
                std::string::npos)
          << error;
    }
    EXPECT_EQ(first.value("error", ""), second.value("error", ""));
    EXPECT_FALSE(fs::exists(cacheFile(dir.path() / "root", reference)));
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(dir.path() / "root" / "images" / "content" / "ingest", ec));
  }
}

}  // namespace
}  // namespace corvex::e2e
