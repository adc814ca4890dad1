// The kernel command line rule and the kernel's encoded form.
#include "Boxhaven/Machines/Kernel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {
namespace {

struct CommandLineCase {
  const char* name;
  Kernel::CommandLine commandLine;
  Mount initfs;
  std::string expected;
};

Kernel::CommandLine withLogLevels() {
  Kernel::CommandLine line(false, 0, {});
  line.setAgentLogLevel(Logger::Level::debug);
  line.setAgentLogLevel(Logger::Level::critical);
  return line;
}

Kernel::CommandLine withAdditions() {
  Kernel::CommandLine line({"quiet"}, {"a", "b"});
  line.addDebug();
  line.addPanic(-1);
  return line;
}

TEST(KernelCommandLineTest, BootLineTable) {
  const Mount ext4 = Mount::block("ext4", "/x/initfs.ext4", "/", {"ro"});
  const Mount virtiofs = Mount::share("/x/initfs", "/");
  const std::vector<CommandLineCase> cases{
      {"helper's values", Kernel::CommandLine(false, 0, {}), ext4,
       "console=hvc0 tsc=reliable panic=0 init=/sbin/vevader ro rootfstype=ext4 root=/dev/vda"},
      {"debug, panic 5, one init argument", Kernel::CommandLine(true, 5, {"x"}), ext4,
       "console=hvc0 tsc=reliable debug panic=5 init=/sbin/vevader ro rootfstype=ext4 "
       "root=/dev/vda -- x"},
      {"virtiofs init filesystem", Kernel::CommandLine(false, 0, {}), virtiofs,
       "console=hvc0 tsc=reliable panic=0 init=/sbin/vevader ro rootfstype=virtiofs root=rootfs"},
      {"log level twice, not de-duplicated", withLogLevels(), ext4,
       "console=hvc0 tsc=reliable panic=0 init=/sbin/vevader ro rootfstype=ext4 root=/dev/vda "
       "-- --log-level debug --log-level critical"},
      {"arguments as given plus additions", withAdditions(), ext4,
       "quiet debug panic=-1 init=/sbin/vevader ro rootfstype=ext4 root=/dev/vda -- a b"},
      {"nothing at all", Kernel::CommandLine({}, {}), ext4,
       "init=/sbin/vevader ro rootfstype=ext4 root=/dev/vda"},
  };
  for (const auto& c : cases) {
    Kernel kernel("/k/vmlinux", SystemPlatform::linuxArm, c.commandLine);
    EXPECT_EQ(kernel.commandLineString(c.initfs), c.expected) << c.name;
  }
}

TEST(KernelCommandLineTest, ListsOfTheConstructors) {
  Kernel::CommandLine line(true, 5, {"x"});
  EXPECT_EQ(line.kernelArgs,
            (std::vector<std::string>{"console=hvc0", "tsc=reliable", "debug", "panic=5"}));
  EXPECT_EQ(line.initArgs, std::vector<std::string>{"x"});
  EXPECT_EQ(Kernel::CommandLine::kernelDefaults(),
            (std::vector<std::string>{"console=hvc0", "tsc=reliable"}));
}

TEST(KernelCommandLineDeathTest, UnsupportedInitfsTypeStopsTheProcess) {
  Kernel kernel("/k/vmlinux", SystemPlatform::linuxArm, Kernel::CommandLine(false, 0, {}));
  EXPECT_DEATH(kernel.commandLineString(Mount::any("tmpfs", "tmpfs", "/")),
               "unsupported initfs filesystem tmpfs");
}

TEST(KernelTest, EncodesUnderTheFixedKeysAndDecodesToTheSameValue) {
  Kernel kernel("/k/vmlinux", SystemPlatform::linuxAmd, Kernel::CommandLine(true, 3, {"--x"}));
  const auto document = nlohmann::json::parse(kernel.encode());
  EXPECT_EQ(document["path"], "/k/vmlinux");
  EXPECT_EQ(document["platform"]["os"], "linux");
  EXPECT_EQ(document["platform"]["architecture"], "amd64");
  EXPECT_EQ(document["commandLine"]["kernelArgs"].size(), 4u);
  EXPECT_EQ(document["commandLine"]["initArgs"][0], "--x");
  EXPECT_EQ(Kernel::decode(kernel.encode()), kernel);
  EXPECT_THROW(Kernel::decode(R"({"path":"/k","platform":{"os":"plan9","architecture":"amd64"},
                               "commandLine":{"kernelArgs":[],"initArgs":[]}})"),
               BoxhavenError);
  EXPECT_THROW(Kernel::decode("{}"), BoxhavenError);
}

TEST(SystemPlatformTest, RawValuesAndOCIPlatform) {
  EXPECT_EQ(SystemPlatform::linuxArm.description(), "linux/arm64");
  EXPECT_EQ(SystemPlatform::linuxAmd.ociPlatform().rawArch, "amd64");
  EXPECT_EQ(SystemPlatform::linuxAmd.ociPlatform().rawOS, "linux");
  EXPECT_FALSE(SystemPlatform::linuxArm.ociPlatform().variant.has_value());
#if defined(__x86_64__)
  EXPECT_EQ(SystemPlatform::native(), SystemPlatform::linuxAmd);
#elif defined(__aarch64__)
  EXPECT_EQ(SystemPlatform::native(), SystemPlatform::linuxArm);
#endif
}

}  // namespace
}  // namespace boxhaven

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Boxhaven/Machines/KernelImage.h"

namespace boxhaven {
namespace {
namespace fs = std::filesystem;

TEST(KernelImageTest, RoundTripThroughTheImageStore) {
  const fs::path root = fs::temp_directory_path() / ("bxkernel-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path arm = root / "vmlinux-arm64";
  const fs::path amd = root / "vmlinux-amd64";
  std::ofstream(arm) << "arm kernel";
  std::ofstream(amd) << "amd kernel";
  {
    ImageStore store(root / "images");
    const auto image = KernelImage::create(
        "example.org/kernels:1",
        {Kernel(arm, SystemPlatform::linuxArm, {}), Kernel(amd, SystemPlatform::linuxAmd, {})},
        {{"org.example.kind", "kernel"}}, store, *store.contentStore());
    EXPECT_EQ(image.name(), "example.org/kernels:1");
    const Kernel kernel = image.kernel(SystemPlatform::linuxAmd);
    std::ifstream in(kernel.path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "amd kernel") << "the path is the blob's own file";
    EXPECT_EQ(kernel.platform, SystemPlatform::linuxAmd);
    EXPECT_EQ(kernel.commandLine, Kernel::CommandLine(false, 0, {}));
    EXPECT_EQ(image.image().index().annotations->at("org.example.kind"), "kernel");

    // An image whose first layer is not a kernel has no kernel descriptor.
    auto describe = [](std::string_view mediaType, const oci::WriteResult& written) {
      oci::Descriptor descriptor;
      descriptor.mediaType = std::string(mediaType);
      descriptor.digest = written.digest.digestString();
      descriptor.size = written.size;
      return descriptor;
    };
    oci::Descriptor indexDescriptor;
    store.contentStore()->ingest([&](const fs::path& folder) {
      oci::ContentWriter writer(folder);
      const auto layer = writer.write("not a kernel");
      oci::Image config;
      config.architecture = "amd64";
      config.os = "linux";
      config.rootfs.type = "layers";
      const auto configWritten = writer.create(config);
      oci::Manifest manifest;
      manifest.mediaType = std::string(oci::MediaTypes::imageManifest);
      manifest.config = describe(oci::MediaTypes::imageConfig, configWritten);
      manifest.layers = {describe(oci::MediaTypes::imageLayer, layer)};
      const auto manifestWritten = writer.create(manifest);
      oci::Index index;
      index.mediaType = std::string(oci::MediaTypes::index);
      index.manifests = {describe(oci::MediaTypes::imageManifest, manifestWritten)};
      index.manifests[0].platform = SystemPlatform::linuxAmd.ociPlatform();
      const auto indexWritten = writer.create(index);
      indexDescriptor = describe(oci::MediaTypes::index, indexWritten);
    });
    const KernelImage notKernel(
        store.create(Image::Description{"example.org/other:1", indexDescriptor}));
    try {
      notKernel.kernel(SystemPlatform::linuxAmd);
      FAIL() << "the first layer is a tar layer";
    } catch (const BoxhavenError& error) {
      EXPECT_EQ(error.code(), BoxhavenError::Code::notFound);
      EXPECT_EQ(error.message(), "kernel descriptor for linux/amd64 not found");
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace boxhaven
