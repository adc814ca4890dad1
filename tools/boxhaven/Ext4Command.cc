// `boxhaven ext4`: builds ext4 images from layer files.
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "Boxhaven/EXT4Unpacker.h"
#include "BoxhavenError/BoxhavenError.h"
#include "tools/boxhaven/Command.h"

namespace {

constexpr const char* kUsage =
    "  ext4 build --out FILE [--capacity BYTES] [--journal] LAYER...\n"
    "      build an ext4 image from layer archives applied in order (compression detected)\n";

int usageError(const std::string& why) {
  std::cerr << "boxhaven ext4: " << why << "\nusage:\n" << kUsage;
  return 2;
}

int build(const std::vector<std::string>& args) {
  std::string out;
  std::uint64_t capacity = std::uint64_t{16} << 30;
  bool journal = false;
  std::vector<boxhaven::EXT4Unpacker::Layer> layers;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--out" || a == "--capacity") {
      if (i + 1 >= args.size()) return usageError(a + " needs a value");
      const std::string& v = args[++i];
      if (a == "--out") {
        out = v;
      } else {
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), capacity);
        if (ec != std::errc() || end != v.data() + v.size()) {
          return usageError("bad --capacity " + v);
        }
      }
    } else if (a == "--journal") {
      journal = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError("unknown option " + a);
    } else {
      layers.push_back({a, boxhaven::detectCompression(a)});
    }
  }
  if (out.empty()) return usageError("--out is required");
  if (layers.empty()) return usageError("at least one LAYER is required");
  std::optional<boxhaven::ext4::JournalConfig> journalConfig;
  if (journal) journalConfig = boxhaven::ext4::JournalConfig{};
  boxhaven::EXT4Unpacker unpacker(capacity, journalConfig);
  unpacker.unpack(layers, out);
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("missing subcommand");
  if (args[0] == "build") return build(std::vector<std::string>(args.begin() + 1, args.end()));
  return usageError("unknown subcommand " + args[0]);
}

boxhaven::cli::CommandRegistration reg({"ext4", kUsage, run});

}  // namespace
