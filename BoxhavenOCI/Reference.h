// Image references ("registry/path:tag@sha256:..."), their grammar and the hub name settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace boxhaven::oci {

/// The two names of the public image hub. `hubDomain` is the short name users write,
/// `hubRegistryHost` the host that serves its registry API. Process-wide settings.
struct HubSettings {
  std::string hubDomain = "docker.io";
  std::string hubRegistryHost = "registry-1.docker.io";

  static HubSettings current();
  static void set(HubSettings settings);
};

/// A parsed image reference. Every parse failure throws BoxhavenError invalidArgument.
class Reference {
 public:
  /// Stores the values as given; an empty domain is stored as absent.
  explicit Reference(std::string path, std::optional<std::string> domain = std::nullopt,
                     std::optional<std::string> tag = std::nullopt,
                     std::optional<std::string> digest = std::nullopt);

  /// Parses the reference grammar; never normalises.
  static Reference parse(std::string_view text);
  /// The domain mapped through the hub alias.
  static std::string resolveDomain(std::string_view domain);

  const std::optional<std::string>& domain() const { return domain_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& tag() const { return tag_; }
  const std::optional<std::string>& digest() const { return digest_; }
  std::optional<std::string> resolvedDomain() const;

  /// domain + "/" + path, or path alone without a domain.
  std::string name() const;
  /// name + ":" + tag, else name + "@" + digest, else name.
  std::string description() const;

  /// Same domain and path with the tag set and no digest; throws on a malformed tag.
  Reference withTag(std::string_view tag) const;
  /// Same domain and path with the digest set and no tag; throws on a malformed digest.
  Reference withDigest(std::string_view digest) const;

  /// Adds "library/" for one-word hub paths and "latest" when neither tag nor digest is set.
  void normalize();

  friend bool operator==(const Reference&, const Reference&) = default;

 private:
  std::optional<std::string> domain_;
  std::string path_;
  std::optional<std::string> tag_;
  std::optional<std::string> digest_;
};

}  // namespace boxhaven::oci
