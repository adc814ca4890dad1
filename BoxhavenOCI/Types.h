// OCI image records (descriptors, manifests, indexes, image configurations), platforms and the
// media-type and annotation constants. Their JSON form lives in Types.cc; decoding failures throw
// DecodingError.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boxhaven::oci {

namespace MediaTypes {
inline constexpr std::string_view index = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view imageManifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view imageConfig = "application/vnd.oci.image.config.v1+json";
inline constexpr std::string_view descriptor = "application/vnd.oci.descriptor.v1+json";
inline constexpr std::string_view layoutHeader = "application/vnd.oci.layout.header.v1+json";
inline constexpr std::string_view emptyJSON = "application/vnd.oci.empty.v1+json";
inline constexpr std::string_view imageLayer = "application/vnd.oci.image.layer.v1.tar";
inline constexpr std::string_view imageLayerGzip = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr std::string_view imageLayerZstd = "application/vnd.oci.image.layer.v1.tar+zstd";
inline constexpr std::string_view dockerManifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view dockerManifestList =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view dockerImageConfig =
    "application/vnd.docker.container.image.v1+json";
inline constexpr std::string_view dockerImageLayer = "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr std::string_view dockerImageLayerGzip =
    "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr std::string_view dockerImageLayerZstd =
    "application/vnd.docker.image.rootfs.diff.tar.zstd";
inline constexpr std::string_view inTotoAttestationBlob = "application/vnd.in-toto+json";
}  // namespace MediaTypes

namespace AnnotationKeys {
inline constexpr std::string_view boxhavenIndexIndirect = "com.vurad.boxhaven.index.indirect";
inline constexpr std::string_view boxhavenImageName = "com.vurad.boxhaven.image.name";
inline constexpr std::string_view containerdImageName = "io.containerd.image.name";
inline constexpr std::string_view openContainersImageName = "org.opencontainers.image.ref.name";
}  // namespace AnnotationKeys

/// A JSON document that does not have the shape of the record it was decoded as.
class DecodingError : public std::runtime_error {
 public:
  /// `codingPath` names the key ("digest", "manifests[0].size"); may be empty.
  DecodingError(const std::string& codingPath, const std::string& description);
};

using Annotations = std::map<std::string, std::string>;

/// A target platform. `osVersion` and `osFeatures` are carried but never compared nor encoded.
struct Platform {
  std::optional<std::string> osVersion;
  std::optional<std::vector<std::string>> osFeatures;
  std::optional<std::string> variant;
  std::string rawOS;
  std::string rawArch;

  Platform() = default;
  Platform(std::string arch, std::string os, std::optional<std::string> osVersion = std::nullopt,
           std::optional<std::vector<std::string>> osFeatures = std::nullopt,
           std::optional<std::string> variant = std::nullopt);

  const std::string& os() const { return rawOS; }
  /// The normalised architecture ("aarch64" -> "arm64", "x86_64" -> "amd64", ...).
  std::string architecture() const;
  /// "os/arch[/variant]", without "v8" for arm64.
  std::string description() const;

  /// The platform of a Linux guest on this host.
  static Platform current();
  /// Parses "os/arch[/variant]"; throws BoxhavenError invalidArgument.
  static Platform fromString(std::string_view text);

  /// Same raw OS, same normalised architecture, and variants equal (arm64 defaults to "v8").
  friend bool operator==(const Platform& a, const Platform& b);
};

struct PlatformHash {
  std::size_t operator()(const Platform& p) const;
};

/// An OCI content descriptor.
struct Descriptor {
  std::string mediaType;
  std::string digest;
  std::int64_t size = 0;
  std::optional<std::vector<std::string>> urls;
  std::optional<Annotations> annotations;
  std::optional<Platform> platform;
  std::optional<std::string> artifactType;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

struct Manifest {
  int schemaVersion = 2;
  std::optional<std::string> mediaType;
  Descriptor config;
  std::vector<Descriptor> layers;
  std::optional<Annotations> annotations;
  std::optional<Descriptor> subject;
  std::optional<std::string> artifactType;
};

struct Index {
  int schemaVersion = 2;
  std::string mediaType;  // absent on the wire decodes as ""
  std::vector<Descriptor> manifests;
  std::optional<Annotations> annotations;
  std::optional<Descriptor> subject;
  std::optional<std::string> artifactType;
};

struct ImageConfig {
  std::optional<std::string> user;
  std::optional<std::vector<std::string>> env;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::vector<std::string>> cmd;
  std::optional<std::string> workingDir;
  std::optional<Annotations> labels;
  std::optional<std::string> stopSignal;
};

struct Rootfs {
  std::string type;
  std::vector<std::string> diffIDs;
};

struct History {
  std::optional<std::string> created;
  std::optional<std::string> createdBy;
  std::optional<std::string> author;
  std::optional<std::string> comment;
  std::optional<bool> emptyLayer;
};

/// The image configuration document.
struct Image {
  std::optional<std::string> created;
  std::optional<std::string> author;
  std::string architecture;
  std::string os;
  std::optional<std::string> osVersion;
  std::optional<std::vector<std::string>> osFeatures;
  std::optional<std::string> variant;
  std::optional<ImageConfig> config;
  Rootfs rootfs;
  std::optional<std::vector<History>> history;
};

/// Decodes a JSON document as T (Descriptor, Manifest, Index, Image, Platform); throws
/// DecodingError on malformed JSON or a wrong shape.
template <class T>
T decodeJSON(std::string_view json);

template <>
Descriptor decodeJSON<Descriptor>(std::string_view json);
template <>
Manifest decodeJSON<Manifest>(std::string_view json);
template <>
Index decodeJSON<Index>(std::string_view json);
template <>
Image decodeJSON<Image>(std::string_view json);
template <>
Platform decodeJSON<Platform>(std::string_view json);

/// Encodes T as JSON with keys in record order (sortedKeys=false) or sorted.
template <class T>
std::string encodeJSON(const T& value, bool sortedKeys = false, int indent = -1);

using PlatformMatcher = std::function<bool(const Platform&)>;

/// Accepts every platform when none is given, else exactly the platforms equal to it.
PlatformMatcher createPlatformMatcher(const std::optional<Platform>& platform);

/// The descriptors, in order, without a platform or whose platform the matcher accepts.
std::vector<Descriptor> filterPlatforms(const PlatformMatcher& matcher,
                                        const std::vector<Descriptor>& descriptors);

bool isIndexMediaType(std::string_view mediaType);
bool isManifestMediaType(std::string_view mediaType);

}  // namespace boxhaven::oci
