#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Boxhaven/Images/EXT4Unpacker.h"
#include "Boxhaven/Images/ImageStore.h"
#include "BoxhavenError/BoxhavenError.h"
#include "tests/fixtures/FixtureProcess.h"

namespace boxhaven {
namespace {

namespace fs = std::filesystem;
using Code = BoxhavenError::Code;

constexpr std::uint64_t kCapacity = 256ull << 20;

int shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

oci::Descriptor descriptorOf(std::string_view mediaType, const oci::WriteResult& written,
                             std::optional<oci::Platform> platform = std::nullopt) {
  oci::Descriptor d;
  d.mediaType = std::string(mediaType);
  d.digest = written.digest.digestString();
  d.size = written.size;
  d.platform = std::move(platform);
  return d;
}

struct LayerSpec {
  std::string mediaType;
  std::vector<std::pair<std::string, std::string>> files;  // path in the layer, content
};

class ImageUnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = corvex::testing::makeTempDir("boxhaven-image-unpack-");
    store = std::make_unique<ImageStore>(dir / "images");
  }
  void TearDown() override { fs::remove_all(dir); }

  // A tar of `files`, compressed as the media type says (an unknown type gets a plain tar).
  std::string layerBytes(const LayerSpec& spec, int n) {
    const fs::path tree = dir / ("tree" + std::to_string(n));
    for (const auto& [path, content] : spec.files) {
      fs::create_directories((tree / path).parent_path());
      std::ofstream(tree / path) << content;
    }
    const fs::path tar = dir / ("layer" + std::to_string(n) + ".tar");
    EXPECT_EQ(shell("tar --numeric-owner -C '" + tree.string() + "' -cf '" + tar.string() + "' ."),
              0);
    fs::path out = tar;
    if (spec.mediaType.ends_with("gzip")) {
      EXPECT_EQ(shell("gzip -n '" + tar.string() + "'"), 0);
      out += ".gz";
    } else if (spec.mediaType.ends_with("zstd")) {
      EXPECT_EQ(shell("zstd -q --rm '" + tar.string() + "'"), 0);
      out += ".zst";
    }
    return readFile(out);
  }

  // Stores an image for linux/amd64 with these layers in order, each listed `repeat` times in
  // a row, and names it "example.com/t:1".
  Image addImage(const std::vector<LayerSpec>& specs, std::size_t repeat = 1) {
    std::vector<LayerSpec> layers;
    std::vector<std::string> bytes;
    for (const LayerSpec& spec : specs) {
      const std::string made = layerBytes(spec, layersMade++);
      for (std::size_t i = 0; i < repeat; ++i) {
        layers.push_back(spec);
        bytes.push_back(made);
      }
    }
    oci::Descriptor root;
    store->contentStore()->ingest([&](const fs::path& folder) {
      oci::ContentWriter writer(folder);
      oci::Manifest manifest;
      oci::Image config;
      config.architecture = "amd64";
      config.os = "linux";
      for (std::size_t i = 0; i < layers.size(); ++i) {
        manifest.layers.push_back(descriptorOf(layers[i].mediaType, writer.write(bytes[i])));
      }
      manifest.config = descriptorOf(oci::MediaTypes::imageConfig, writer.create(config));
      oci::Index index;
      index.mediaType = std::string(oci::MediaTypes::index);
      index.manifests = {descriptorOf(oci::MediaTypes::imageManifest, writer.create(manifest),
                                      oci::Platform("amd64", "linux"))};
      root = descriptorOf(oci::MediaTypes::index, writer.create(index));
    });
    return store->create({"example.com/t:1", root});
  }

  bool inImage(const fs::path& image, const std::string& path) {
    return shell("debugfs -R 'stat " + path + "' '" + image.string() + "' 2>&1 | grep -q Inode:") ==
           0;
  }

  fs::path dir;
  std::unique_ptr<ImageStore> store;
  int layersMade = 0;
};

TEST_F(ImageUnpackTest, LayersApplyInManifestOrderWhateverTheirCompression) {
  const Image image = addImage({
      {std::string(oci::MediaTypes::imageLayerGzip), {{"etc/motd", "hi\n"}, {"etc/keep", "k"}}},
      {std::string(oci::MediaTypes::imageLayerZstd), {{"etc/.wh.motd", ""}, {"etc/added", "a"}}},
      {std::string(oci::MediaTypes::dockerImageLayer), {{"etc/third", "3"}}},
  });
  const fs::path out = dir / "rootfs.ext4";
  EXT4Unpacker(kCapacity, std::nullopt).unpack(image, oci::Platform("amd64", "linux"), out);
  EXPECT_EQ(fs::file_size(out), kCapacity);
  EXPECT_EQ(shell("e2fsck -fn '" + out.string() + "'"), 0);
  EXPECT_FALSE(inImage(out, "/etc/motd"));
  EXPECT_FALSE(inImage(out, "/etc/.wh.motd"));
  for (const char* path : {"/etc/keep", "/etc/added", "/etc/third"}) {
    EXPECT_TRUE(inImage(out, path)) << path;
  }
}

TEST_F(ImageUnpackTest, FailuresNameTheirCauseAndSayWhetherAFileWasMade) {
  struct Case {
    const char* name;
    std::string layerType;
    oci::Platform platform;
    bool pathTaken;
    Code code;
    std::string message;  // "<out>" stands for the output path
    bool fileAfter;
  };
  const std::string bzip2 = "application/vnd.oci.image.layer.v1.tar+bzip2";
  const Case cases[] = {
      {"layer type without a reader", bzip2, oci::Platform("amd64", "linux"), false,
       Code::unsupported, "media type " + bzip2 + " not supported.", true},
      {"platform the image lacks", std::string(oci::MediaTypes::imageLayerGzip),
       oci::Platform("riscv64", "linux"), false, Code::unsupported, "platform linux/riscv64",
       false},
      {"output path taken", std::string(oci::MediaTypes::imageLayerGzip),
       oci::Platform("amd64", "linux"), true, Code::exists, "block device already exists at <out>",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = addImage({{c.layerType, {{"a", "a"}}}});
    const fs::path out = dir / ("out" + std::to_string(n++) + ".ext4");
    if (c.pathTaken) std::ofstream(out) << "taken";
    std::string message = c.message;
    if (auto at = message.find("<out>"); at != std::string::npos) {
      message.replace(at, 5, out.string());
    }
    try {
      EXT4Unpacker(kCapacity, std::nullopt).unpack(image, c.platform, out);
      ADD_FAILURE() << "no error";
    } catch (const BoxhavenError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), message);
    }
    EXPECT_EQ(fs::exists(out), c.fileAfter);
    if (c.pathTaken) {
      EXPECT_EQ(readFile(out), "taken");
    }
  }
}

TEST_F(ImageUnpackTest, AManifestListingOneLayerThousandsOfTimesIsBuilt) {
  // The image's documents are read once per build, not once per layer.
  const Image image = addImage({{std::string(oci::MediaTypes::imageLayerGzip),
                                 {{"etc/motd", "again\n"}, {"bin/tool", "t"}}}},
                               3000);
  const fs::path out = dir / "rootfs.ext4";
  EXT4Unpacker(kCapacity, std::nullopt).unpack(image, oci::Platform("amd64", "linux"), out);
  EXPECT_EQ(shell("e2fsck -fn '" + out.string() + "'"), 0);
  EXPECT_TRUE(inImage(out, "/etc/motd"));
  EXPECT_TRUE(inImage(out, "/bin/tool"));
}

}  // namespace
}  // namespace boxhaven
