#include "BoxhavenOCI/Reference.h"

#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven::oci {
namespace {

constexpr std::size_t kMaxReferenceLength = 384;
constexpr std::size_t kMaxNameLength = 255;

// RE2's \w is the ASCII word class [0-9A-Za-z_], which is what the grammar's tags mean.
constexpr const char* kHostName =
    "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])"
    "(?:\\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))*";
constexpr const char* kIPv6 = "\\[(?:[a-fA-F0-9:]+)\\]";
constexpr const char* kPort = "(?::[0-9]+)?";
constexpr const char* kTagAndDigest =
    "(?::(?P<tag>[\\w][\\w.-]{0,127}))?(?:@(?P<digest>sha256:[0-9a-fA-F]{64}))?";
constexpr const char* kPathPrefix = "(?P<path>(?:[a-z0-9]+(?:[._]|__|-|/)?)*[a-z0-9]+)";

struct Patterns {
  RE2 hex64{"[a-f0-9]{64}"};
  RE2 domain{std::string("(?:") + kHostName + "|" + kIPv6 + ")" + kPort};
  RE2 pathTagDigest{std::string(kPathPrefix) + kTagAndDigest};
  RE2 tagAndDigest{kTagAndDigest};
};

const Patterns& patterns() {
  static const Patterns* built = [] {
    auto* p = new Patterns();
    for (const RE2* re : {&p->hex64, &p->domain, &p->pathTagDigest, &p->tagAndDigest}) {
      if (!re->ok()) throw BoxhavenError(BoxhavenError::Code::internalError, re->error());
    }
    return p;
  }();
  return *built;
}

BoxhavenError invalid(std::string message) {
  return BoxhavenError(BoxhavenError::Code::invalidArgument, std::move(message));
}

// Full-match with named groups; groups that did not take part are absent from the map.
bool matchGroups(const RE2& re, std::string_view text, std::map<std::string, std::string>& out) {
  int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH,
                groups.data(), n + 1)) {
    return false;
  }
  for (const auto& [name, index] : re.NamedCapturingGroups()) {
    const auto& g = groups[static_cast<std::size_t>(index)];
    if (g.data() != nullptr) out[name] = std::string(g.data(), g.size());
  }
  return true;
}

std::mutex& hubMutex() {
  static std::mutex m;
  return m;
}

HubSettings& hubSettings() {
  static HubSettings settings;
  return settings;
}

}  // namespace

HubSettings HubSettings::current() {
  std::lock_guard lock(hubMutex());
  return hubSettings();
}

void HubSettings::set(HubSettings settings) {
  std::lock_guard lock(hubMutex());
  hubSettings() = std::move(settings);
}

Reference::Reference(std::string path, std::optional<std::string> domain,
                     std::optional<std::string> tag, std::optional<std::string> digest)
    : domain_(domain && domain->empty() ? std::nullopt : std::move(domain)),
      path_(std::move(path)),
      tag_(std::move(tag)),
      digest_(std::move(digest)) {}

Reference Reference::parse(std::string_view text) {
  const auto& re = patterns();
  const std::string input(text);
  if (text.size() > kMaxReferenceLength) {
    throw invalid("reference length " + std::to_string(text.size()) + " greater than " +
                  std::to_string(kMaxReferenceLength));
  }
  if (RE2::FullMatch(input, re.hex64)) {
    throw invalid("cannot specify 64 byte hex string as reference");
  }

  std::optional<std::string> domain;
  std::string remainder = input;
  std::vector<std::string> pieces;
  if (auto slash = input.find('/'); slash != std::string::npos) {
    for (auto piece : {input.substr(0, slash), input.substr(slash + 1)}) {
      if (!piece.empty()) pieces.push_back(piece);
    }
  } else if (!input.empty()) {
    pieces.push_back(input);
  }
  if (pieces.size() == 2) {
    const auto& first = pieces[0];
    if (first == "localhost" || first.find_first_of(".:") != std::string::npos) {
      domain = first;
      remainder = pieces[1];
    }
  } else if (pieces.size() == 1 && pieces[0] == "localhost") {
    domain = "localhost";
    remainder.clear();
  }

  if (domain && !RE2::FullMatch(*domain, re.domain)) {
    throw invalid("invalid domain " + *domain + " for reference " + input);
  }

  std::map<std::string, std::string> groups;
  if (!matchGroups(re.pathTagDigest, remainder, groups)) {
    throw invalid("invalid format for image reference");
  }
  auto path = groups.find("path");
  if (path == groups.end()) throw invalid("cannot parse path for reference " + input);

  Reference base(path->second, domain);
  if (auto name = base.name(); name.size() > kMaxNameLength) {
    throw invalid("repo length " + std::to_string(name.size()) + " greater than " +
                  std::to_string(kMaxNameLength));
  }
  if (auto digest = groups.find("digest"); digest != groups.end() && !digest->second.empty()) {
    return base.withDigest(digest->second);
  }
  if (auto tag = groups.find("tag"); tag != groups.end() && !tag->second.empty()) {
    return base.withTag(tag->second);
  }
  return base;
}

std::string Reference::resolveDomain(std::string_view domain) {
  auto hub = HubSettings::current();
  if (domain == hub.hubDomain) return hub.hubRegistryHost;
  return std::string(domain);
}

std::optional<std::string> Reference::resolvedDomain() const {
  if (!domain_) return std::nullopt;
  return resolveDomain(*domain_);
}

std::string Reference::name() const {
  if (domain_ && !domain_->empty()) return *domain_ + "/" + path_;
  return path_;
}

std::string Reference::description() const {
  if (tag_) return name() + ":" + *tag_;
  if (digest_) return name() + "@" + *digest_;
  return name();
}

Reference Reference::withTag(std::string_view tag) const {
  std::string text(tag);
  if (text.empty() || text.front() != ':') text.insert(text.begin(), ':');
  std::map<std::string, std::string> groups;
  if (!matchGroups(patterns().tagAndDigest, text, groups)) {
    throw invalid("invalid format for image reference");
  }
  auto found = groups.find("tag");
  if (found == groups.end() || found->second.empty()) {
    throw invalid("invalid format for image reference, missing tag");
  }
  return Reference(path_, domain_, found->second, std::nullopt);
}

Reference Reference::withDigest(std::string_view digest) const {
  std::string text(digest);
  if (text.empty() || text.front() != '@') text.insert(text.begin(), '@');
  std::map<std::string, std::string> groups;
  if (!matchGroups(patterns().tagAndDigest, text, groups)) {
    throw invalid("invalid format for image reference");
  }
  auto found = groups.find("digest");
  if (found == groups.end() || found->second.empty()) {
    throw invalid("invalid format for image reference, missing digest");
  }
  return Reference(path_, domain_, std::nullopt, found->second);
}

void Reference::normalize() {
  auto hub = HubSettings::current();
  if (domain_ && (*domain_ == hub.hubDomain || *domain_ == hub.hubRegistryHost) &&
      path_.find('/') == std::string::npos) {
    path_ = "library/" + path_;
  }
  if (!tag_ && !digest_) tag_ = "latest";
}

}  // namespace boxhaven::oci
