// Pulls of every test image from a real registry, over HTTP, HTTPS, Basic and Bearer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Boxhaven/Images/ImageStore.h"
#include "BoxhavenError/BoxhavenError.h"
#include "tests/fixtures/FixtureProcess.h"
#include "tests/fixtures/RegistryFixture.h"

namespace boxhaven {
namespace {
namespace fs = std::filesystem;
using corvex::testing::RegistryFixture;
using corvex::testing::RegistryMode;

// Every blob the image reaches is present and hashes to its name.
void expectComplete(const ImageStore& store, const Image& image) {
  auto& content = *store.contentStore();
  std::vector<std::string> digests = image.referencedDigests();
  auto index = image.index();
  std::size_t expected = 1;
  for (const auto& entry : index.manifests) {
    auto manifest = content.getDecoded<oci::Manifest>(entry.digest);
    ASSERT_TRUE(manifest) << entry.digest;
    expected += 2 + manifest->layers.size();
  }
  EXPECT_EQ(digests.size(), expected);
  for (const auto& hex : digests) {
    auto blob = content.get(hex);
    ASSERT_TRUE(blob) << hex;
    EXPECT_EQ(blob->digest().encoded(), hex);
  }
}

std::string modeName(const ::testing::TestParamInfo<RegistryMode>& info) {
  static const char* const kNames[] = {"http", "https", "basic", "token"};
  return kNames[static_cast<int>(info.param)];
}

class ImagePullTest : public ::testing::TestWithParam<RegistryMode> {
 protected:
  void SetUp() override { dir = corvex::testing::makeTempDir("boxhaven-pull-"); }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_P(ImagePullTest, EveryTestImageLandsVerified) {
  RegistryFixture registry(GetParam());
  ImageStore store(fs::path(dir) / "images");
  PullOptions options;
  options.insecure = registry.scheme() == "http";
  if (!registry.caFile().empty()) options.tls = oci::TLSConfiguration{registry.caFile()};
  if (!registry.username().empty()) {
    options.auth =
        std::make_shared<oci::BasicAuthentication>(registry.username(), registry.password());
  }

  for (const auto& [tag, pushed] : registry.images()) {
    SCOPED_TRACE(tag);
    auto reference = registry.reference(tag);
    auto image = store.pull(reference, options);
    expectComplete(store, image);
    auto index = image.index();
    if (tag == "multi") {
      EXPECT_EQ(image.digest(), pushed.digest);
      ASSERT_EQ(index.manifests.size(), 2u);
      EXPECT_EQ(image.config(oci::Platform("arm64", "linux")).architecture, "arm64");
      EXPECT_EQ(image.config(oci::Platform("amd64", "linux")).architecture, "amd64");
    } else {
      // A single manifest is reached through a synthesised one-entry index.
      ASSERT_EQ(index.manifests.size(), 1u);
      EXPECT_EQ(index.manifests[0].digest, pushed.digest);
      EXPECT_EQ(index.manifests[0].mediaType, pushed.mediaType);
      EXPECT_EQ(index.annotations->at("com.vurad.boxhaven.index.indirect"), "true");
      auto manifest = image.manifest(oci::Platform("amd64", "linux"));
      EXPECT_EQ(manifest.layers.size(), tag == "layers" ? 2u : 1u);
    }
    EXPECT_EQ(store.get(reference, false).digest(), image.digest());
  }
  std::ifstream state(fs::path(dir) / "images" / "state.json");
  auto doc = nlohmann::json::parse(state);
  EXPECT_EQ(doc.size(), registry.images().size());
  EXPECT_TRUE(fs::is_empty(fs::path(dir) / "images" / "content" / "ingest"));

  {
    oci::RegistryClient client(
        registry.host().substr(0, registry.host().find(':')), registry.scheme(),
        std::stoi(registry.host().substr(registry.host().find(':') + 1)), options.auth,
        "boxhaven-registry-client", oci::RetryOptions{}, oci::RegistryClient::kDefaultBufferSize,
        options.tls.value_or(oci::TLSConfiguration{}));
    if (GetParam() != RegistryMode::token) {  // the catalogue needs a registry-wide scope
      EXPECT_EQ(client.catalog(), std::vector<std::string>{registry.repository()});
      EXPECT_TRUE(client.catalog(std::string("other/")).empty());
    }
    client.ping();
  }

  if (GetParam() == RegistryMode::token) {
    // The password went only to the token service; the registry saw tokens only.
    std::ifstream log(registry.requestLog());
    std::string line;
    int tokenRequests = 0;
    while (std::getline(log, line)) {
      auto entry = nlohmann::json::parse(line);
      std::string auth = entry["authorization"].is_string() ? entry["authorization"] : "";
      if (entry["path"].get<std::string>().rfind("/token", 0) == 0) {
        ++tokenRequests;
        EXPECT_EQ(auth.rfind("Basic ", 0), 0u);
      } else {
        EXPECT_TRUE(auth.empty() || auth.rfind("Bearer ", 0) == 0) << auth;
      }
    }
    EXPECT_GT(tokenRequests, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ImagePullTest,
                         ::testing::Values(RegistryMode::http, RegistryMode::https,
                                           RegistryMode::basic, RegistryMode::token),
                         modeName);

TEST(ImagePullAccessTest, CredentialsAndTrustAreEnforced) {
  auto dir = corvex::testing::makeTempDir("boxhaven-pull-");
  {
    RegistryFixture registry(RegistryMode::basic);
    ImageStore store(fs::path(dir) / "images");
    PullOptions options;
    options.tls = oci::TLSConfiguration{registry.caFile()};
    // Anonymous and wrong-password pulls are refused with the access-denied reason.
    for (const auto& auth : std::vector<std::shared_ptr<const oci::Authentication>>{
             nullptr, std::make_shared<oci::BasicAuthentication>(registry.username(), "wrong")}) {
      options.auth = auth;
      try {
        store.pull(registry.reference("gzip"), options);
        ADD_FAILURE() << "pulled";
      } catch (const oci::RegistryClientError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(e.reason(), "access denied or wrong credentials");
      }
    }
    // Without the test CA the certificate is not trusted.
    options.auth =
        std::make_shared<oci::BasicAuthentication>(registry.username(), registry.password());
    options.tls = oci::TLSConfiguration{"/dev/null"};
    EXPECT_ANY_THROW(store.pull(registry.reference("gzip"), options));
    EXPECT_TRUE(store.list().empty());
    EXPECT_TRUE(fs::is_empty(fs::path(dir) / "images" / "content" / "blobs" / "sha256"));
  }
  {
    // The helper's road: get(pull: true), trust roots from SSL_CERT_FILE, anonymous pull.
    RegistryFixture registry(RegistryMode::token);
    ImageStore store(fs::path(dir) / "images2");
    ::setenv("SSL_CERT_FILE", registry.caFile().c_str(), 1);
    auto image = store.get(registry.reference("multi"), true);
    ::unsetenv("SSL_CERT_FILE");
    expectComplete(store, image);
    EXPECT_EQ(store.get(registry.reference("multi"), false).digest(), image.digest());
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace boxhaven
