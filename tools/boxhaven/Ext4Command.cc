// `boxhaven ext4`: builds ext4 images from layer files.
#include <charconv>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "Boxhaven/Images/EXT4Unpacker.h"
#include "Boxhaven/Images/ImageStore.h"
#include "BoxhavenError/BoxhavenError.h"
#include "tools/boxhaven/Command.h"

namespace {

constexpr const char* kUsage =
    "  ext4 build --out FILE [--capacity BYTES] [--max-size BYTES] [--journal] LAYER...\n"
    "      build an ext4 image from layer archives applied in order (compression detected)\n"
    "  ext4 from-image REF --root DIR --out FILE [--platform OS/ARCH] [--capacity BYTES] "
    "[--max-size BYTES] [--journal]\n"
    "      build an ext4 image from an image already in the store under DIR/images\n"
    "      (platform: this host's linux platform unless given)\n"
    "      a build that fails leaves nothing at FILE; --max-size caps the image (64 GiB)\n";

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
  std::uint64_t maxSize = std::uint64_t{64} << 30;
  bool journal = false;
  std::vector<std::string> positional;
};

// Returns an error text, or "" when the words were read.
std::string parseOptions(const std::vector<std::string>& args, bool withImageOptions, Options& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool imageOption = withImageOptions && (a == "--root" || a == "--platform");
    if (a == "--out" || a == "--capacity" || a == "--max-size" || imageOption) {
      if (i + 1 >= args.size()) return a + " needs a value";
      const std::string& v = args[++i];
      if (a == "--out") {
        o.out = v;
      } else if (a == "--root") {
        o.root = v;
      } else if (a == "--platform") {
        o.platform = v;
      } else {
        std::uint64_t& value = a == "--capacity" ? o.capacity : o.maxSize;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
        if (ec != std::errc() || end != v.data() + v.size()) return "bad " + a + " " + v;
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
  boxhaven::EXT4Unpacker unpacker(o.capacity, journalConfig);
  unpacker.maxImageSize = o.maxSize;
  return unpacker;
}

// Runs one build into `out`; a failure after the file was made removes it (an unfinished image
// is of use to no one), while a file that was there before the build is never touched.
template <typename Build>
void buildInto(const std::string& out, Build&& build) {
  std::error_code ec;
  const bool existed =
      std::filesystem::symlink_status(out, ec).type() != std::filesystem::file_type::not_found;
  try {
    build();
  } catch (const boxhaven::BoxhavenError& e) {
    // "exists" means another file took the name meanwhile: not ours to remove.
    if (!existed && !e.isCode(boxhaven::BoxhavenError::Code::exists)) {
      std::filesystem::remove(out, ec);
    }
    throw;
  } catch (...) {
    if (!existed) std::filesystem::remove(out, ec);
    throw;
  }
}

int build(const std::vector<std::string>& args) {
  Options o;
  if (auto why = parseOptions(args, false, o); !why.empty()) return usageError(why);
  if (o.positional.empty()) return usageError("at least one LAYER is required");
  std::vector<boxhaven::EXT4Unpacker::Layer> layers;
  for (const auto& file : o.positional) layers.push_back({file, boxhaven::detectCompression(file)});
  buildInto(o.out, [&] { makeUnpacker(o).unpack(layers, o.out); });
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
  buildInto(o.out, [&] { makeUnpacker(o).unpack(image, platform, o.out); });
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
