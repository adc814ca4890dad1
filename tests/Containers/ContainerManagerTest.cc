// The container manager's size-based forms: files made from an image in the store, checked with
// e2fsck and debugfs; the containers are not started (no machine is needed).
#include "Boxhaven/Containers/ContainerManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/ContentStore.h"

namespace boxhaven {
namespace {

namespace fs = std::filesystem;

class NoMachines : public VirtualMachineManager {
 public:
  std::shared_ptr<VirtualMachineInstance> create(const VMCreationConfig&) override {
    throw std::logic_error("no machine in these tests");
  }
};

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  const int status = ::pclose(pipe);
  return std::to_string(WEXITSTATUS(status)) + ":" + out;
}

class ContainerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/cmXXXXXX";
    dir = ::mkdtemp(name);
    store = std::make_shared<ImageStore>(dir / "images");
  }
  void TearDown() override { fs::remove_all(dir); }

  // A one-layer image for this host's platform whose layer holds /hello, named `reference`.
  Image addImage(const std::string& reference) {
    fs::create_directories(dir / "tree");
    std::ofstream(dir / "tree" / "hello") << "hello from the layer\n";
    EXPECT_EQ(run("tar -czf " + (dir / "layer.tgz").string() + " -C " + (dir / "tree").string() + " hello"), "0:");
    std::ifstream in(dir / "layer.tgz", std::ios::binary);
    const std::string layerBytes(std::istreambuf_iterator<char>(in), {});
    const oci::Platform platform = SystemPlatform::native().ociPlatform();
    oci::Descriptor indexDescriptor;
    store->contentStore()->ingest([&](const fs::path& folder) {
      oci::ContentWriter writer(folder);
      auto layer = writer.write(layerBytes);
      oci::Image config;
      config.architecture = platform.architecture();
      config.os = platform.os();
      config.config = oci::ImageConfig{};
      config.config->cmd = std::vector<std::string>{"/bin/sh"};
      config.rootfs = {"layers", {"sha256:unchecked"}};
      auto configWritten = writer.create(config);
      oci::Manifest manifest;
      manifest.config = {std::string(oci::MediaTypes::imageConfig), configWritten.digest.digestString(),
                         configWritten.size, {}, {}, {}, {}};
      manifest.layers = {{std::string(oci::MediaTypes::imageLayerGzip), layer.digest.digestString(), layer.size, {},
                          {}, {}, {}}};
      auto manifestWritten = writer.create(manifest);
      oci::Index index;
      index.mediaType = std::string(oci::MediaTypes::index);
      index.manifests = {{std::string(oci::MediaTypes::imageManifest), manifestWritten.digest.digestString(),
                          manifestWritten.size, {}, {}, platform, {}}};
      auto indexWritten = writer.create(index);
      indexDescriptor = {std::string(oci::MediaTypes::index), indexWritten.digest.digestString(), indexWritten.size,
                         {}, {}, {}, {}};
    });
    return store->create({reference, indexDescriptor});
  }

  fs::path dir;
  std::shared_ptr<ImageStore> store;
};

TEST_F(ContainerManagerTest, SizeBasedCreateMakesTheContainersFilesystems) {
  const Image image = addImage("r.io/app:1");
  ContainerManager manager(std::make_shared<NoMachines>(), store, nullptr);
  const fs::path folder = dir / "images" / "containers" / "sized";

  auto container = manager.create("sized", image, std::uint64_t{64} << 20, std::uint64_t{32} << 20, true, false, {});
  ASSERT_TRUE(container);
  EXPECT_EQ(container->state(), LinuxContainer::State::initialized);
  EXPECT_EQ(container->configuration().process.arguments, std::vector<std::string>{"/bin/sh"});
  EXPECT_TRUE(container->interfaces().empty());
  EXPECT_FALSE(container->configuration().dns);
  // The root filesystem holds the layer and is read-only; the writable layer is an empty ext4.
  EXPECT_EQ(run("e2fsck -fn " + (folder / "rootfs.ext4").string() + " >/dev/null"), "0:");
  const std::string cat = run("debugfs -R 'cat /hello' " + (folder / "rootfs.ext4").string());
  EXPECT_EQ(cat.substr(0, 2), "0:") << cat;
  EXPECT_NE(cat.find("hello from the layer\n"), std::string::npos) << cat;
  EXPECT_EQ(run("e2fsck -fn " + (folder / "writable.ext4").string() + " >/dev/null"), "0:");
  EXPECT_GE(fs::file_size(folder / "writable.ext4"), std::uint64_t{32} << 20);
  EXPECT_TRUE(container->generateRuntimeSpec().root->readonly == false);  // a writable layer is on top

  // The folder of an existing container is not taken over.
  EXPECT_THROW(manager.create("sized", image, std::uint64_t{64} << 20, std::nullopt, false, false, {}),
               std::system_error);
  // Remove takes the folder; a second remove finds none.
  manager.remove("sized");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_THROW(manager.remove("sized"), std::system_error);

  // Without a writable layer and read-write: the root filesystem alone, writable by the container.
  auto plain = manager.create("plain", image, std::uint64_t{64} << 20, std::nullopt, false, false, {});
  EXPECT_FALSE(plain->generateRuntimeSpec().root->readonly);
  EXPECT_FALSE(fs::exists(dir / "images" / "containers" / "plain" / "writable.ext4"));
  // A reference the store cannot pull (no registry host): the error passes through before any
  // folder is made.
  EXPECT_ANY_THROW(manager.create("other", std::string("nohost"), std::uint64_t{64} << 20, std::nullopt, false,
                                  false, {}));
  EXPECT_FALSE(fs::exists(dir / "images" / "containers" / "other"));
}

}  // namespace
}  // namespace boxhaven
