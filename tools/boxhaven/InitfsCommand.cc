// `boxhaven initfs build`: writes the init filesystem image, the guest agent at /sbin/vevader plus
// the empty folders it mounts on, as an OCI image layout for this host's platform.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/Digest.h"
#include "BoxhavenOCI/Types.h"
#include "tools/boxhaven/Command.h"

namespace {

namespace fs = std::filesystem;
using boxhaven::BoxhavenError;

constexpr const char* kUsage =
    "  initfs build --oci-layout DIR [--tag TAG] [--agent PATH]\n"
    "      write the init filesystem image (the guest agent at /sbin/vevader and the folders it\n"
    "      mounts on) as an OCI image layout in DIR, tagged TAG (default \"latest\"); the agent is\n"
    "      the vevader program beside this tool unless PATH is given\n";

int usageError(const std::string& why) {
  std::cerr << "boxhaven initfs: " << why << "\nusage:\n" << kUsage;
  return 2;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BoxhavenError(BoxhavenError::Code::notFound, "cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The one layer: folders first, then the agent. Fixed times and owners, so the same agent always
// gives the same digest.
std::string layerTar(const std::string& agent) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto write = [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK) {
    const std::string why = archive_error_string(a);
    archive_write_free(a);
    throw BoxhavenError(BoxhavenError::Code::internalError, "layer archive: " + why);
  }
  struct Item {
    const char* path;
    unsigned type;
    unsigned mode;
  };
  const Item items[] = {{"dev", AE_IFDIR, 0755},  {"etc", AE_IFDIR, 0755},  {"mnt", AE_IFDIR, 0755},
                        {"proc", AE_IFDIR, 0555}, {"run", AE_IFDIR, 0755},  {"sbin", AE_IFDIR, 0755},
                        {"sys", AE_IFDIR, 0555},  {"tmp", AE_IFDIR, 01777}, {"var", AE_IFDIR, 0755},
                        {"sbin/vevader", AE_IFREG, 0755}};
  for (const auto& item : items) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path);
    archive_entry_set_filetype(entry, item.type);
    archive_entry_set_perm(entry, item.mode);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    archive_entry_set_mtime(entry, 0, 0);
    const bool file = item.type == AE_IFREG;
    archive_entry_set_size(entry, file ? static_cast<la_int64_t>(agent.size()) : 0);
    bool ok = archive_write_header(a, entry) == ARCHIVE_OK;
    if (ok && file) {
      ok = archive_write_data(a, agent.data(), agent.size()) == static_cast<la_ssize_t>(agent.size());
    }
    archive_entry_free(entry);
    if (!ok) {
      const std::string why = archive_error_string(a);
      archive_write_free(a);
      throw BoxhavenError(BoxhavenError::Code::internalError, "layer archive: " + why);
    }
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Writes a blob under DIR/blobs/sha256 and returns its descriptor.
boxhaven::oci::Descriptor putBlob(const fs::path& layout, const std::string& mediaType,
                                  const std::string& data) {
  const std::string hex = boxhaven::oci::SHA256Hasher::hash(data).encoded();
  const fs::path path = layout / "blobs" / "sha256" / hex;
  fs::create_directories(path.parent_path());
  const fs::path partial = path.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw BoxhavenError(BoxhavenError::Code::internalError, "cannot write " + path.string());
  }
  fs::rename(partial, path);
  boxhaven::oci::Descriptor d;
  d.mediaType = mediaType;
  d.digest = "sha256:" + hex;
  d.size = static_cast<std::int64_t>(data.size());
  return d;
}

int build(const std::vector<std::string>& args) {
  std::string layoutDir, tag = "latest", agentPath;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto value = [&](const char* name) -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(std::string(name) + " needs a value");
      return args[++i];
    };
    try {
      if (args[i] == "--oci-layout") {
        layoutDir = value("--oci-layout");
      } else if (args[i] == "--tag") {
        tag = value("--tag");
      } else if (args[i] == "--agent") {
        agentPath = value("--agent");
      } else {
        return usageError("unknown argument " + args[i]);
      }
    } catch (const std::invalid_argument& e) {
      return usageError(e.what());
    }
  }
  if (layoutDir.empty()) return usageError("--oci-layout is required");
  if (tag.empty()) return usageError("--tag must not be empty");
  if (agentPath.empty()) agentPath = (fs::read_symlink("/proc/self/exe").parent_path() / "vevader").string();

  const std::string agent = readFile(agentPath);
  const fs::path layout(layoutDir);
  fs::create_directories(layout);
  const std::string layer = layerTar(agent);
  const auto layerDescriptor = putBlob(layout, "application/vnd.oci.image.layer.v1.tar", layer);

  const auto platform = boxhaven::oci::Platform::current();
  boxhaven::oci::Image image;
  image.architecture = platform.architecture();
  image.os = "linux";
  image.variant = platform.variant;
  image.created = "1970-01-01T00:00:00Z";
  boxhaven::oci::ImageConfig config;
  config.entrypoint = std::vector<std::string>{"/sbin/vevader"};
  image.config = config;
  image.rootfs.type = "layers";
  image.rootfs.diffIDs = {layerDescriptor.digest};
  const auto configDescriptor = putBlob(layout, "application/vnd.oci.image.config.v1+json",
                                        boxhaven::oci::encodeJSON(image));

  boxhaven::oci::Manifest manifest;
  manifest.mediaType = "application/vnd.oci.image.manifest.v1+json";
  manifest.config = configDescriptor;
  manifest.layers = {layerDescriptor};
  auto manifestDescriptor = putBlob(layout, "application/vnd.oci.image.manifest.v1+json",
                                    boxhaven::oci::encodeJSON(manifest));
  manifestDescriptor.platform = platform;
  manifestDescriptor.annotations = boxhaven::oci::Annotations{{"org.opencontainers.image.ref.name", tag}};

  // Other tags of an existing layout stay; this tag now names the new manifest.
  boxhaven::oci::Index index;
  index.mediaType = "application/vnd.oci.image.index.v1+json";
  if (fs::exists(layout / "index.json")) {
    const auto old = boxhaven::oci::decodeJSON<boxhaven::oci::Index>(readFile(layout / "index.json"));
    for (const auto& d : old.manifests) {
      const bool sameTag = d.annotations && d.annotations->count("org.opencontainers.image.ref.name") &&
                           d.annotations->at("org.opencontainers.image.ref.name") == tag;
      if (!sameTag) index.manifests.push_back(d);
    }
  }
  index.manifests.push_back(manifestDescriptor);
  std::ofstream(layout / "oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  const std::string indexText = boxhaven::oci::encodeJSON(index);
  {
    std::ofstream out(layout / "index.json.partial", std::ios::trunc);
    out << indexText;
  }
  fs::rename(layout / "index.json.partial", layout / "index.json");
  std::cout << manifestDescriptor.digest << "\n";
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "build") return usageError("unknown or missing subcommand");
  return build(std::vector<std::string>(args.begin() + 1, args.end()));
}

const boxhaven::cli::CommandRegistration registration{{"initfs", kUsage, run}};

}  // namespace
