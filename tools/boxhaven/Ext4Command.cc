// `boxhaven ext4`: builds ext4 images from layer files.
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "Boxhaven/Images/EXT4Unpacker.h"
#include "Boxhaven/Images/ImageStore.h"
#include "BoxhavenError/BoxhavenError.h"
#include "tools/boxhaven/Command.h"

namespace {

constexpr const char* kUsage =
    "  ext4 build --out FILE [--capacity BYTES] [--journal] LAYER...\n"
    "      build an ext4 image from layer archives applied in order (compression detected)\n"
    "  ext4 from-image REF --root DIR --out FILE [--platform OS/ARCH] [--capacity BYTES] "
    "[--journal]\n"
    "      build an ext4 image from an image already in the store under DIR/images\n"
    "      (platform: this host's linux platform unless given)\n";

int usageError(const std::string& why) {
  std::cerr << "boxhaven ext4: " << why << "\nusage:\n" << kUsage;
  return 2;
}

// Options shared by both subcommands; `positional` collects the other words.
struct Options {
  std::string out;
  std::string root;
  std::string platform;
  std::uint64_t capacity = std::uint64_t{16} << 30;
  bool journal = false;
  std::vector<std::string> positional;
};

// Returns an error text, or "" when the words were read.
std::string parseOptions(const std::vector<std::string>& args, bool withImageOptions, Options& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool imageOption = withImageOptions && (a == "--root" || a == "--platform");
    if (a == "--out" || a == "--capacity" || imageOption) {
      if (i + 1 >= args.size()) return a + " needs a value";
      const std::string& v = args[++i];
      if (a == "--out") {
        o.out = v;
      } else if (a == "--root") {
        o.root = v;
      } else if (a == "--platform") {
        o.platform = v;
      } else {
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.capacity);
        if (ec != std::errc() || end != v.data() + v.size()) return "bad --capacity " + v;
      }
    } else if (a == "--journal") {
      o.journal = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return "unknown option " + a;
    } else {
      o.positional.push_back(a);
    }
  }
  if (o.out.empty()) return "--out is required";
  return "";
}

boxhaven::EXT4Unpacker makeUnpacker(const Options& o) {
  std::optional<boxhaven::ext4::JournalConfig> journalConfig;
  if (o.journal) journalConfig = boxhaven::ext4::JournalConfig{};
  return boxhaven::EXT4Unpacker(o.capacity, journalConfig);
}

int build(const std::vector<std::string>& args) {
  Options o;
  if (auto why = parseOptions(args, false, o); !why.empty()) return usageError(why);
  if (o.positional.empty()) return usageError("at least one LAYER is required");
  std::vector<boxhaven::EXT4Unpacker::Layer> layers;
  for (const auto& file : o.positional) layers.push_back({file, boxhaven::detectCompression(file)});
  makeUnpacker(o).unpack(layers, o.out);
  return 0;
}

int fromImage(const std::vector<std::string>& args) {
  Options o;
  if (auto why = parseOptions(args, true, o); !why.empty()) return usageError(why);
  if (o.positional.size() != 1) return usageError("exactly one REF is required");
  if (o.root.empty()) return usageError("--root is required");
  const auto platform =
      o.platform.empty()
          ? boxhaven::oci::Platform(boxhaven::oci::Platform::current().architecture(), "linux")
          : boxhaven::oci::Platform::fromString(o.platform);
  boxhaven::ImageStore store(std::filesystem::path(o.root) / "images");
  const auto image = store.get(o.positional[0], /*pull=*/false);
  makeUnpacker(o).unpack(image, platform, o.out);
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("missing subcommand");
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "build") return build(rest);
  if (args[0] == "from-image") return fromImage(rest);
  return usageError("unknown subcommand " + args[0]);
}

boxhaven::cli::CommandRegistration reg({"ext4", kUsage, run});

}  // namespace
