#include "Boxhaven/Images/ImageStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "BoxhavenError/BoxhavenError.h"
#include "tests/fixtures/FixtureProcess.h"

namespace boxhaven {
namespace {
namespace fs = std::filesystem;
using Code = BoxhavenError::Code;

class ImageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = corvex::testing::makeTempDir("boxhaven-images-");
    store = std::make_unique<ImageStore>(fs::path(dir) / "images");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Stores a one-layer image (index -> manifest -> config + layer) and names it.
  Image addImage(const std::string& reference, const std::string& layerBytes) {
    oci::Descriptor indexDescriptor;
    store->contentStore()->ingest([&](const fs::path& folder) {
      oci::ContentWriter writer(folder);
      auto layer = writer.write(layerBytes);
      oci::Image config;
      config.architecture = "amd64";
      config.os = "linux";
      config.rootfs = {"layers", {layer.digest.digestString()}};
      auto configWritten = writer.create(config);
      oci::Manifest manifest;
      manifest.config = {std::string(oci::MediaTypes::imageConfig),
                         configWritten.digest.digestString(),
                         configWritten.size,
                         {},
                         {},
                         {},
                         {}};
      manifest.layers = {{std::string(oci::MediaTypes::imageLayerGzip),
                          layer.digest.digestString(),
                          layer.size,
                          {},
                          {},
                          {},
                          {}}};
      auto manifestWritten = writer.create(manifest);
      oci::Index index;
      index.mediaType = std::string(oci::MediaTypes::index);
      index.manifests = {{std::string(oci::MediaTypes::imageManifest),
                          manifestWritten.digest.digestString(),
                          manifestWritten.size,
                          {},
                          {},
                          oci::Platform("amd64", "linux"),
                          {}}};
      auto indexWritten = writer.create(index);
      indexDescriptor = {std::string(oci::MediaTypes::index),
                         indexWritten.digest.digestString(),
                         indexWritten.size,
                         {},
                         {},
                         {},
                         {}};
    });
    return store->create({reference, indexDescriptor});
  }

  fs::path statePath() const { return fs::path(dir) / "images" / "state.json"; }

  std::string dir;
  std::unique_ptr<ImageStore> store;
};

template <class Fn>
BoxhavenError errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const BoxhavenError& e) {
    return e;
  }
  return BoxhavenError(Code::unknown, "no error");
}

TEST_F(ImageStoreTest, ImagesAreReachedThroughTheirIndex) {
  auto image = addImage("r.io/a:1", "layer-bytes");
  auto amd64 = oci::Platform("amd64", "linux");
  EXPECT_EQ(store->get("r.io/a:1", false).digest(), image.digest());
  EXPECT_EQ(image.config(amd64).architecture, "amd64");
  EXPECT_EQ(image.manifest(amd64).layers.size(), 1u);
  EXPECT_EQ(image.referencedDigests().size(), 4u);
  auto arm = oci::Platform("arm64", "linux");
  EXPECT_EQ(errorOf([&] { image.manifest(arm); }),
            BoxhavenError(Code::unsupported, "platform linux/arm64"));
  EXPECT_EQ(errorOf([&] { image.descriptorFor(arm); }),
            BoxhavenError(Code::invalidArgument, "unsupported platform linux/arm64"));
  auto layer = image.manifest(amd64).layers[0].digest;
  EXPECT_EQ(image.getContent(layer)->data(), "layer-bytes");
  auto foreign = "sha256:" + std::string(64, '0');
  EXPECT_EQ(
      errorOf([&] { image.getContent(foreign); }),
      BoxhavenError(Code::internalError, "image r.io/a:1 does not reference digest " + foreign));

  // Lookup is by exact text; a new store over the same folder sees the same catalogue.
  EXPECT_EQ(errorOf([&] { store->get("a:1", false); }),
            BoxhavenError(Code::notFound, "image a:1 not found"));
  ImageStore again(fs::path(dir) / "images");
  EXPECT_EQ(again.list().size(), 1u);
}

TEST_F(ImageStoreTest, TagRemoveAndCollectGarbage) {
  addImage("r.io/a:1", "one");
  addImage("r.io/b:1", "two");
  store->tag("r.io/a:1", "r.io/a:alias");
  EXPECT_EQ(errorOf([&] { store->tag("r.io/a:1", "Not A Reference"); })
                .message()
                .rfind("invalid reference Not A Reference, error: ", 0),
            0u);
  EXPECT_EQ(store->list().size(), 3u);
  EXPECT_EQ(store->calculateOrphanedBlobsSize(), 0u);

  store->remove("r.io/a:1", true);
  EXPECT_TRUE(store->cleanUpOrphanedBlobs().deleted.empty());  // still named as alias
  store->remove("r.io/a:alias", false);
  EXPECT_GT(store->calculateOrphanedBlobsSize(), 0u);
  auto collected = store->remove("r.io/never-there:1", true);
  EXPECT_EQ(collected.deleted.size(), 4u);
  EXPECT_EQ(store->calculateOrphanedBlobsSize(), 0u);
  EXPECT_EQ(store->list().size(), 1u);
  auto b = store->get("r.io/b:1", false);
  EXPECT_EQ(b.config(oci::Platform("amd64", "linux")).os, "linux");
}

TEST_F(ImageStoreTest, MissingIndexStopsGarbageCollection) {
  auto image = addImage("r.io/a:1", "one");
  addImage("r.io/b:1", "two");
  store->contentStore()->deleteDigests({image.digest()});
  EXPECT_EQ(errorOf([&] { store->cleanUpOrphanedBlobs(); }),
            BoxhavenError(Code::notFound, "content with digest " + image.digest()));
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(dir) / "images/content/blobs/sha256"),
                          fs::directory_iterator()),
            7);
}

TEST_F(ImageStoreTest, StateFileIsValidatedAndRewrittenWhole) {
  addImage("r.io/a:1", "one");
  std::ifstream in(statePath());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(text.front(), '{');
  // Entries that are not descriptors disappear; the others stay.
  text.insert(1, R"("bad:1":{"mediaType":"x","digest":"sha256:zz","size":1},"worse":7,)");
  std::ofstream(statePath()) << text;
  auto images = store->list();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].reference(), "r.io/a:1");

  store->remove("unknown", false);
  for (const auto& entry : fs::directory_iterator(statePath().parent_path())) {
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
  }

  for (const std::string corrupt : {"[1]", "{\"a\":", "", "\x89PNG"}) {
    SCOPED_TRACE(corrupt);
    std::ofstream(statePath(), std::ios::trunc) << corrupt;
    auto e = errorOf([&] { store->list(); });
    EXPECT_TRUE(e.isCode(Code::internalError));
    EXPECT_EQ(e.message().rfind("failed to load image state ", 0), 0u) << e.message();
    EXPECT_TRUE(errorOf([&] { store->get("r.io/a:1", true); }).isCode(Code::internalError));
  }
}

TEST_F(ImageStoreTest, PullNeedsAHostAndATagOrDigest) {
  EXPECT_EQ(errorOf([&] { store->get("r.io/a", true); }),
            BoxhavenError(Code::invalidArgument, "invalid tag/digest for image reference r.io/a"));
  EXPECT_EQ(errorOf([&] { store->get("alpine:3", true); }),
            BoxhavenError(Code::invalidArgument, "invalid domain for image reference alpine:3"));
  EXPECT_FALSE(fs::exists(statePath()));
  EXPECT_TRUE(fs::is_empty(fs::path(dir) / "images/content/ingest"));
}

}  // namespace
}  // namespace boxhaven
