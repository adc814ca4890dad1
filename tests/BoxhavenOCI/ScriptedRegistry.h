// Builds scripts for the scripted HTTP server that serve small images the way a registry does.
#pragma once

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <string>

#include "BoxhavenOCI/Digest.h"
#include "BoxhavenOCI/Types.h"

namespace boxhaven::oci::testing {

inline std::string base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class ScriptBuilder {
 public:
  explicit ScriptBuilder(std::string repository = "r") : repository_(std::move(repository)) {}

  /// Adds a raw route with the given responses.
  ScriptBuilder& route(const std::string& method, const std::string& path,
                       nlohmann::json responses) {
    routes_.push_back({{"method", method}, {"path", path}, {"responses", std::move(responses)}});
    return *this;
  }

  static nlohmann::json ok(const std::string& body,
                           nlohmann::json headers = nlohmann::json::object()) {
    return {{"status", 200}, {"headers", std::move(headers)}, {"body_b64", base64(body)}};
  }

  /// Serves `bytes` as a blob (or manifest, by media type) and returns its descriptor.
  Descriptor blob(const std::string& bytes, std::string_view mediaType,
                  std::optional<std::string> servedBytes = std::nullopt) {
    Descriptor d;
    d.mediaType = std::string(mediaType);
    d.digest = SHA256Hasher::hash(bytes).digestString();
    d.size = static_cast<std::int64_t>(bytes.size());
    bool manifest = isIndexMediaType(mediaType) || isManifestMediaType(mediaType);
    route("GET", "/v2/" + repository_ + (manifest ? "/manifests/" : "/blobs/") + d.digest,
          nlohmann::json::array(
              {ok(servedBytes.value_or(bytes), {{"Content-Type", std::string(mediaType)}})}));
    return d;
  }

  /// Answers HEAD of the tag like a registry resolving it to `d`.
  ScriptBuilder& tag(const std::string& tag, const Descriptor& d) {
    return route("HEAD", "/v2/" + repository_ + "/manifests/" + tag,
                 nlohmann::json::array({{{"status", 200},
                                         {"headers",
                                          {{"Docker-Content-Digest", d.digest},
                                           {"Content-Type", d.mediaType},
                                           {"Content-Length", std::to_string(d.size)}}}}}));
  }

  /// A config + one-layer manifest for `arch`; returns the manifest descriptor.
  Descriptor image(const std::string& arch, const std::string& layer,
                   std::optional<std::string> servedLayer = std::nullopt) {
    auto layerDesc = blob(layer, MediaTypes::imageLayerGzip, servedLayer);
    oci::Image config;
    config.architecture = arch;
    config.os = "linux";
    config.rootfs = {"layers", {layerDesc.digest}};
    auto configDesc = blob(encodeJSON(config), MediaTypes::imageConfig);
    Manifest m;
    m.mediaType = std::string(MediaTypes::imageManifest);
    m.config = configDesc;
    m.layers = {layerDesc};
    return blob(encodeJSON(m), MediaTypes::imageManifest);
  }

  std::string json() const { return nlohmann::json{{"routes", routes_}}.dump(); }

 private:
  std::string repository_;
  nlohmann::json routes_ = nlohmann::json::array();
};

}  // namespace boxhaven::oci::testing
