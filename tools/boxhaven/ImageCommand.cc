// `boxhaven image ...`: inspect and maintain the image store under a root folder.
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Boxhaven/Images/ImageStore.h"
#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/Types.h"
#include "tools/boxhaven/Command.h"

namespace boxhaven::cli {
namespace {

constexpr const char* kUsage =
    "  image pull REF --root DIR [--platform OS/ARCH] [--insecure] [--username USER "
    "--password-stdin]\n"
    "  image list --root DIR\n"
    "  image inspect REF --root DIR\n"
    "  image tag REF NEW --root DIR\n"
    "  image rm REF --root DIR [--gc]\n"
    "  image gc --root DIR\n";

struct Options {
  std::vector<std::string> positional;
  std::optional<std::string> root;
  std::optional<std::string> platform;
  std::optional<std::string> username;
  bool passwordStdin = false;
  bool insecure = false;
  bool gc = false;
};

BoxhavenError usageError(const std::string& message) {
  return BoxhavenError(BoxhavenError::Code::invalidArgument, message);
}

Options parse(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw usageError(a + " needs a value");
      return args[++i];
    };
    if (a == "--root") {
      o.root = value();
    } else if (a == "--platform") {
      o.platform = value();
    } else if (a == "--username") {
      o.username = value();
    } else if (a == "--password-stdin") {
      o.passwordStdin = true;
    } else if (a == "--insecure") {
      o.insecure = true;
    } else if (a == "--gc") {
      o.gc = true;
    } else if (a.size() > 1 && a[0] == '-') {
      throw usageError("unknown option " + a);
    } else {
      o.positional.push_back(a);
    }
  }
  return o;
}

void need(const Options& o, std::size_t count, const std::string& what) {
  if (o.positional.size() != count + 1) throw usageError("usage: boxhaven image " + what);
  if (!o.root) throw usageError("--root DIR is required");
}

nlohmann::ordered_json asJSON(const std::string& encoded) {
  return nlohmann::ordered_json::parse(encoded);
}

int pull(const Options& o) {
  need(o, 1, "pull REF --root DIR [--platform OS/ARCH]");
  ImageStore store(std::filesystem::path(*o.root) / "images");
  PullOptions options;
  if (o.platform) options.platform = oci::Platform::fromString(*o.platform);
  options.insecure = o.insecure;
  if (o.username) {
    std::string password;
    if (o.passwordStdin) std::getline(std::cin, password);
    options.auth = std::make_shared<oci::BasicAuthentication>(*o.username, password);
  } else if (o.passwordStdin) {
    throw usageError("--password-stdin needs --username");
  }
  auto image = store.pull(o.positional[1], options);
  std::cout << image.reference() << " " << image.digest() << "\n";
  return 0;
}

int list(const Options& o) {
  need(o, 0, "list --root DIR");
  ImageStore store(std::filesystem::path(*o.root) / "images");
  for (const auto& image : store.list()) {
    std::cout << image.reference() << "\t" << image.digest() << "\t" << image.descriptor().size
              << "\n";
  }
  return 0;
}

int inspect(const Options& o) {
  need(o, 1, "inspect REF --root DIR");
  ImageStore store(std::filesystem::path(*o.root) / "images");
  auto image = store.get(o.positional[1], false);
  auto index = image.index();
  nlohmann::ordered_json out;
  out["reference"] = image.reference();
  out["descriptor"] = asJSON(oci::encodeJSON(image.descriptor()));
  out["index"] = asJSON(oci::encodeJSON(index));
  out["manifests"] = nlohmann::ordered_json::array();
  for (const auto& entry : index.manifests) {
    nlohmann::ordered_json item;
    item["descriptor"] = asJSON(oci::encodeJSON(entry));
    auto manifestContent = store.contentStore()->get(entry.digest);
    if (!manifestContent) {
      item["missing"] = true;
    } else {
      auto manifest = manifestContent->decode<oci::Manifest>();
      item["manifest"] = asJSON(oci::encodeJSON(manifest));
      if (auto config = store.contentStore()->getDecoded<oci::Image>(manifest.config.digest)) {
        item["config"] = asJSON(oci::encodeJSON(*config));
      }
    }
    out["manifests"].push_back(std::move(item));
  }
  std::cout << out.dump(2) << "\n";
  return 0;
}

int tag(const Options& o) {
  need(o, 2, "tag REF NEW --root DIR");
  ImageStore store(std::filesystem::path(*o.root) / "images");
  auto image = store.tag(o.positional[1], o.positional[2]);
  std::cout << image.reference() << " " << image.digest() << "\n";
  return 0;
}

int rm(const Options& o) {
  need(o, 1, "rm REF --root DIR [--gc]");
  ImageStore store(std::filesystem::path(*o.root) / "images");
  auto result = store.remove(o.positional[1], o.gc);
  if (o.gc) {
    std::cout << "deleted " << result.deleted.size() << " blobs, freed " << result.freedBytes
              << " bytes\n";
  }
  return 0;
}

int gc(const Options& o) {
  need(o, 0, "gc --root DIR");
  ImageStore store(std::filesystem::path(*o.root) / "images");
  auto result = store.cleanUpOrphanedBlobs();
  std::cout << "deleted " << result.deleted.size() << " blobs, freed " << result.freedBytes
            << " bytes\n";
  return 0;
}

int run(const std::vector<std::string>& args) {
  auto o = parse(args);
  if (o.positional.empty()) {
    std::cerr << "usage:\n" << kUsage;
    return 2;
  }
  const auto& sub = o.positional[0];
  if (sub == "pull") return pull(o);
  if (sub == "list" || sub == "ls") return list(o);
  if (sub == "inspect") return inspect(o);
  if (sub == "tag") return tag(o);
  if (sub == "rm") return rm(o);
  if (sub == "gc") return gc(o);
  std::cerr << "boxhaven: unknown image command " << sub << "\nusage:\n" << kUsage;
  return 2;
}

CommandRegistration reg({"image", kUsage, run});

}  // namespace
}  // namespace boxhaven::cli
