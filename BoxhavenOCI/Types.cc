#include "BoxhavenOCI/Types.h"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/Digest.h"

namespace boxhaven::oci {

DecodingError::DecodingError(const std::string& codingPath, const std::string& description)
    : std::runtime_error(codingPath.empty()
                             ? "data corrupted: " + description
                             : "data corrupted at " + codingPath + ": " + description) {}

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct ArchInfo {
  std::string architecture;
  std::optional<std::string> defaultVariant;
};

ArchInfo normalizeArch(const std::string& raw) {
  if (raw == "aarch64" || raw == "arm64") return {"arm64", "v8"};
  if (raw == "x86_64" || raw == "x86-64" || raw == "amd64") return {"amd64", std::nullopt};
  if (raw == "arm" || raw == "armhf" || raw == "armel") return {"arm", "v7"};
  return {raw, std::nullopt};
}

std::optional<std::string> comparableVariant(const Platform& p) {
  if (p.architecture() == "arm64" && !p.variant) return std::string("v8");
  return p.variant;
}

// Decoding helpers that name the key on failure, like a keyed decoder does.
class Obj {
 public:
  Obj(const json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_object()) throw DecodingError(path_, "expected an object");
  }

  std::string at(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
  const json* find(const std::string& key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json& need(const std::string& key) const {
    const json* v = find(key);
    if (v == nullptr) throw DecodingError(at(key), "key not found");
    return *v;
  }
  std::string str(const std::string& key) const { return asString(need(key), at(key)); }
  std::optional<std::string> optStr(const std::string& key) const {
    const json* v = find(key);
    if (v == nullptr) return std::nullopt;
    return asString(*v, at(key));
  }
  std::optional<std::vector<std::string>> optStrList(const std::string& key) const {
    const json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array()) throw DecodingError(at(key), "expected an array");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < v->size(); ++i) {
      out.push_back(asString((*v)[i], at(key) + "[" + std::to_string(i) + "]"));
    }
    return out;
  }
  std::optional<Annotations> optMap(const std::string& key) const {
    const json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_object()) throw DecodingError(at(key), "expected an object");
    Annotations out;
    for (auto it = v->begin(); it != v->end(); ++it) {
      out[it.key()] = asString(it.value(), at(key) + "." + it.key());
    }
    return out;
  }
  std::int64_t int64(const std::string& key) const {
    const json& v = need(key);
    if (!v.is_number_integer()) throw DecodingError(at(key), "expected an integer");
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX) {
      throw DecodingError(at(key), "number does not fit in a 64-bit integer");
    }
    return v.get<std::int64_t>();
  }
  std::optional<bool> optBool(const std::string& key) const {
    const json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_boolean()) throw DecodingError(at(key), "expected a boolean");
    return v->get<bool>();
  }

  static std::string asString(const json& v, const std::string& path) {
    if (!v.is_string()) throw DecodingError(path, "expected a string");
    return v.get<std::string>();
  }

 private:
  const json& j_;
  std::string path_;
};

int schemaVersion(const Obj& o) {
  auto v = o.int64("schemaVersion");
  if (v < INT32_MIN || v > INT32_MAX) throw DecodingError(o.at("schemaVersion"), "out of range");
  return static_cast<int>(v);
}

Platform platformFrom(const json& j, const std::string& path) {
  Obj o(j, path);
  auto arch = o.optStr("architecture");
  if (!arch) throw DecodingError(o.at("architecture"), "missing architecture");
  auto os = o.optStr("os");
  if (!os) throw DecodingError(o.at("os"), "missing OS");
  return Platform(*arch, *os, std::nullopt, std::nullopt, o.optStr("variant"));
}

Descriptor descriptorFrom(const json& j, const std::string& path) {
  Obj o(j, path);
  Descriptor d;
  d.mediaType = o.str("mediaType");
  d.digest = o.str("digest");
  try {
    ParsedDigest::parse(d.digest);
  } catch (const BoxhavenError& e) {
    throw DecodingError(o.at("digest"), "invalid content digest: " + e.description());
  }
  d.size = o.int64("size");
  if (d.size < 0) {
    throw DecodingError(o.at("size"),
                        "content size cannot be negative, got " + std::to_string(d.size));
  }
  d.urls = o.optStrList("urls");
  d.annotations = o.optMap("annotations");
  if (const json* p = o.find("platform")) d.platform = platformFrom(*p, o.at("platform"));
  d.artifactType = o.optStr("artifactType");
  return d;
}

std::vector<Descriptor> descriptorList(const Obj& o, const std::string& key) {
  const json& v = o.need(key);
  if (!v.is_array()) throw DecodingError(o.at(key), "expected an array");
  std::vector<Descriptor> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    out.push_back(descriptorFrom(v[i], o.at(key) + "[" + std::to_string(i) + "]"));
  }
  return out;
}

Manifest manifestFrom(const json& j) {
  Obj o(j, "");
  Manifest m;
  m.schemaVersion = schemaVersion(o);
  m.mediaType = o.optStr("mediaType");
  m.config = descriptorFrom(o.need("config"), "config");
  m.layers = descriptorList(o, "layers");
  m.annotations = o.optMap("annotations");
  if (const json* s = o.find("subject")) m.subject = descriptorFrom(*s, "subject");
  m.artifactType = o.optStr("artifactType");
  return m;
}

Index indexFrom(const json& j) {
  Obj o(j, "");
  Index x;
  x.schemaVersion = schemaVersion(o);
  x.mediaType = o.optStr("mediaType").value_or("");
  x.manifests = descriptorList(o, "manifests");
  x.annotations = o.optMap("annotations");
  if (const json* s = o.find("subject")) x.subject = descriptorFrom(*s, "subject");
  x.artifactType = o.optStr("artifactType");
  return x;
}

Image imageFrom(const json& j) {
  Obj o(j, "");
  Image img;
  img.created = o.optStr("created");
  img.author = o.optStr("author");
  img.architecture = o.str("architecture");
  img.os = o.str("os");
  img.osVersion = o.optStr("osVersion");
  img.osFeatures = o.optStrList("osFeatures");
  img.variant = o.optStr("variant");
  if (const json* c = o.find("config")) {
    Obj co(*c, "config");
    ImageConfig cfg;
    cfg.user = co.optStr("User");
    cfg.env = co.optStrList("Env");
    cfg.entrypoint = co.optStrList("Entrypoint");
    cfg.cmd = co.optStrList("Cmd");
    cfg.workingDir = co.optStr("WorkingDir");
    cfg.labels = co.optMap("Labels");
    cfg.stopSignal = co.optStr("StopSignal");
    img.config = std::move(cfg);
  }
  Obj ro(o.need("rootfs"), "rootfs");
  img.rootfs.type = ro.str("type");
  img.rootfs.diffIDs = ro.optStrList("diff_ids").value_or(std::vector<std::string>{});
  if (!ro.find("diff_ids")) throw DecodingError(ro.at("diff_ids"), "key not found");
  if (const json* h = o.find("history")) {
    if (!h->is_array()) throw DecodingError("history", "expected an array");
    std::vector<History> list;
    for (std::size_t i = 0; i < h->size(); ++i) {
      Obj ho((*h)[i], "history[" + std::to_string(i) + "]");
      History entry;
      entry.created = ho.optStr("created");
      entry.createdBy = ho.optStr("created_by");
      entry.author = ho.optStr("author");
      entry.comment = ho.optStr("comment");
      entry.emptyLayer = ho.optBool("empty_layer");
      list.push_back(std::move(entry));
    }
    img.history = std::move(list);
  }
  return img;
}

template <class T>
void put(ojson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

ojson toJSON(const Platform& p) {
  ojson j = ojson::object();
  j["os"] = p.os();
  j["architecture"] = p.architecture();
  put(j, "variant", p.variant);
  return j;
}

ojson toJSON(const Descriptor& d) {
  ojson j = ojson::object();
  j["mediaType"] = d.mediaType;
  j["digest"] = d.digest;
  j["size"] = d.size;
  put(j, "urls", d.urls);
  put(j, "annotations", d.annotations);
  if (d.platform) j["platform"] = toJSON(*d.platform);
  put(j, "artifactType", d.artifactType);
  return j;
}

ojson toJSON(const Manifest& m) {
  ojson j = ojson::object();
  j["schemaVersion"] = m.schemaVersion;
  put(j, "mediaType", m.mediaType);
  j["config"] = toJSON(m.config);
  j["layers"] = ojson::array();
  for (const auto& l : m.layers) j["layers"].push_back(toJSON(l));
  put(j, "annotations", m.annotations);
  if (m.subject) j["subject"] = toJSON(*m.subject);
  put(j, "artifactType", m.artifactType);
  return j;
}

ojson toJSON(const Index& x) {
  ojson j = ojson::object();
  j["schemaVersion"] = x.schemaVersion;
  j["mediaType"] = x.mediaType;
  j["manifests"] = ojson::array();
  for (const auto& m : x.manifests) j["manifests"].push_back(toJSON(m));
  put(j, "annotations", x.annotations);
  if (x.subject) j["subject"] = toJSON(*x.subject);
  put(j, "artifactType", x.artifactType);
  return j;
}

ojson toJSON(const Image& img) {
  ojson j = ojson::object();
  put(j, "created", img.created);
  put(j, "author", img.author);
  j["architecture"] = img.architecture;
  j["os"] = img.os;
  put(j, "osVersion", img.osVersion);
  put(j, "osFeatures", img.osFeatures);
  put(j, "variant", img.variant);
  if (img.config) {
    ojson c = ojson::object();
    put(c, "User", img.config->user);
    put(c, "Env", img.config->env);
    put(c, "Entrypoint", img.config->entrypoint);
    put(c, "Cmd", img.config->cmd);
    put(c, "WorkingDir", img.config->workingDir);
    put(c, "Labels", img.config->labels);
    put(c, "StopSignal", img.config->stopSignal);
    j["config"] = std::move(c);
  }
  j["rootfs"] = ojson{{"type", img.rootfs.type}, {"diff_ids", img.rootfs.diffIDs}};
  if (img.history) {
    ojson list = ojson::array();
    for (const auto& h : *img.history) {
      ojson e = ojson::object();
      put(e, "created", h.created);
      put(e, "created_by", h.createdBy);
      put(e, "author", h.author);
      put(e, "comment", h.comment);
      put(e, "empty_layer", h.emptyLayer);
      list.push_back(std::move(e));
    }
    j["history"] = std::move(list);
  }
  return j;
}

json parse(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    throw DecodingError("", std::string("the given data was not valid JSON: ") + e.what());
  }
}

}  // namespace

Platform::Platform(std::string arch, std::string os, std::optional<std::string> osVersion_,
                   std::optional<std::vector<std::string>> osFeatures_,
                   std::optional<std::string> variant_)
    : osVersion(std::move(osVersion_)),
      osFeatures(std::move(osFeatures_)),
      variant(std::move(variant_)),
      rawOS(std::move(os)),
      rawArch(std::move(arch)) {}

std::string Platform::architecture() const { return normalizeArch(rawArch).architecture; }

std::string Platform::description() const {
  auto arch = architecture();
  std::string out = rawOS + "/" + arch;
  if (variant && !(arch == "arm64" && *variant == "v8")) out += "/" + *variant;
  return out;
}

Platform Platform::current() {
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
  auto info = normalizeArch(machine);
  return Platform(info.architecture, "linux", std::nullopt, std::nullopt, info.defaultVariant);
}

Platform Platform::fromString(std::string_view text) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == '/') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  bool empty = false;
  for (const auto& p : parts) empty = empty || p.empty();
  if (parts.size() < 2 || parts.size() > 3 || empty) {
    throw BoxhavenError(BoxhavenError::Code::invalidArgument,
                        "invalid platform " + std::string(text) + ", expected os/arch[/variant]");
  }
  std::optional<std::string> variant;
  if (parts.size() == 3) variant = parts[2];
  return Platform(parts[1], parts[0], std::nullopt, std::nullopt, variant);
}

bool operator==(const Platform& a, const Platform& b) {
  return a.rawOS == b.rawOS && a.architecture() == b.architecture() &&
         comparableVariant(a) == comparableVariant(b);
}

std::size_t PlatformHash::operator()(const Platform& p) const {
  std::size_t h = std::hash<std::string>{}(p.rawOS);
  h = h * 31 + std::hash<std::string>{}(p.architecture());
  auto v = comparableVariant(p);
  h = h * 31 + (v ? std::hash<std::string>{}(*v) : 0x5bd1e995u);
  return h;
}

template <>
Descriptor decodeJSON<Descriptor>(std::string_view text) {
  return descriptorFrom(parse(text), "");
}
template <>
Manifest decodeJSON<Manifest>(std::string_view text) {
  return manifestFrom(parse(text));
}
template <>
Index decodeJSON<Index>(std::string_view text) {
  return indexFrom(parse(text));
}
template <>
Image decodeJSON<Image>(std::string_view text) {
  return imageFrom(parse(text));
}
template <>
Platform decodeJSON<Platform>(std::string_view text) {
  return platformFrom(parse(text), "");
}

template <class T>
std::string encodeJSON(const T& value, bool sortedKeys, int indent) {
  ojson j = toJSON(value);
  if (sortedKeys) return json::parse(j.dump()).dump(indent);
  return j.dump(indent);
}

template std::string encodeJSON<Descriptor>(const Descriptor&, bool, int);
template std::string encodeJSON<Manifest>(const Manifest&, bool, int);
template std::string encodeJSON<Index>(const Index&, bool, int);
template std::string encodeJSON<Image>(const Image&, bool, int);
template std::string encodeJSON<Platform>(const Platform&, bool, int);

PlatformMatcher createPlatformMatcher(const std::optional<Platform>& platform) {
  if (!platform) return [](const Platform&) { return true; };
  return [wanted = *platform](const Platform& p) { return p == wanted; };
}

std::vector<Descriptor> filterPlatforms(const PlatformMatcher& matcher,
                                        const std::vector<Descriptor>& descriptors) {
  std::vector<Descriptor> out;
  for (const auto& d : descriptors) {
    if (!d.platform || matcher(*d.platform)) out.push_back(d);
  }
  return out;
}

bool isIndexMediaType(std::string_view mediaType) {
  return mediaType == MediaTypes::index || mediaType == MediaTypes::dockerManifestList;
}

bool isManifestMediaType(std::string_view mediaType) {
  return mediaType == MediaTypes::imageManifest || mediaType == MediaTypes::dockerManifest;
}

}  // namespace boxhaven::oci
