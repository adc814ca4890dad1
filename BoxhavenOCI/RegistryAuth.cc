// Credential-safety rules, challenge parsing, proxy and trust-root selection of the registry
// client.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenOCI/RegistryClient.h"
#include "BoxhavenOCI/RegistryHelpers.h"

namespace boxhaven::oci {
namespace {

using detail::lower;
using detail::trim;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

struct URLParts {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<int> port;
};

// Parses an absolute URL; nullopt when it is not one.
std::optional<URLParts> parseURL(const std::string& text) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<URLParts> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    URLParts parts;
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      parts.scheme = lower(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      if (part[0] != '\0') parts.host = part;
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, 0) == CURLUE_OK) {
      parts.port = std::atoi(part);
      curl_free(part);
    }
    out = parts;
  }
  curl_url_cleanup(u);
  return out;
}

bool isIPv4(const std::string& host) {
  int dots = 0;
  std::size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0 || digits > 3) return false;
      ++dots;
      digits = 0;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      ++digits;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0 && digits <= 3;
}

}  // namespace

std::string BasicAuthentication::token() const {
  std::string raw = username_ + ":" + password_;
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  if (n < 0) throw BoxhavenError(BoxhavenError::Code::invalidArgument, "invalid credentials");
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

TLSConfiguration TLSConfiguration::fromEnvironment() {
  TLSConfiguration tls;
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"}) {
    if (auto v = env(name)) {
      tls.caFile = *v;
      break;
    }
  }
  return tls;
}

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
  auto key = lower(std::string(name));
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HTTPResponse::headerValues(std::string_view name) const {
  auto key = lower(std::string(name));
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k == key) out.push_back(v);
  }
  return out;
}

RegistryClientError RegistryClientError::invalidStatus(std::string url, long status,
                                                       std::string phrase,
                                                       std::optional<std::string> reason) {
  std::string statusText = std::to_string(status);
  if (!phrase.empty()) statusText += " " + phrase;
  RegistryClientError e(Kind::invalidStatus, "HTTP request to " + url +
                                                 " failed with response: " + statusText +
                                                 ". Reason: " + reason.value_or("Unknown"));
  e.url_ = std::move(url);
  e.status_ = status;
  e.reason_ = std::move(reason);
  return e;
}

RegistryClientError RegistryClientError::insecureCredentialExchange(const std::string& message) {
  return RegistryClientError(Kind::insecureCredentialExchange,
                             "refusing insecure credential exchange: " + message);
}

std::vector<AuthenticateChallenge> parseChallenges(const std::vector<std::string>& headerValues) {
  static const RE2 param("(\\w+)=\"([^\"]+)\"");
  std::vector<AuthenticateChallenge> out;
  for (const auto& raw : headerValues) {
    auto value = trim(raw);
    auto space = value.find(' ');
    if (space == std::string::npos) continue;
    AuthenticateChallenge challenge;
    challenge.type = value.substr(0, space);
    std::map<std::string, std::string> params;
    re2::StringPiece input(value.data() + space + 1, value.size() - space - 1);
    std::string key, val;
    while (RE2::FindAndConsume(&input, param, &key, &val)) params[key] = val;
    auto get = [&](const char* k) -> std::optional<std::string> {
      auto it = params.find(k);
      if (it == params.end()) return std::nullopt;
      return it->second;
    };
    challenge.realm = get("realm");
    challenge.service = get("service");
    challenge.scope = get("scope");
    challenge.error = get("error");
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const auto& c) { return c.type == challenge.type; });
    if (same != out.end()) {
      *same = std::move(challenge);
    } else {
      out.push_back(std::move(challenge));
    }
  }
  return out;
}

std::optional<std::string> registrableDomain(std::string_view hostView) {
  std::string host(hostView);
  if (host.find(':') != std::string::npos || isIPv4(host)) return std::nullopt;
  std::vector<std::string> labels;
  std::string cur;
  for (char c : lower(host)) {
    if (c == '.') {
      if (!cur.empty()) labels.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) labels.push_back(cur);
  if (labels.size() < 2) return std::nullopt;
  return labels[labels.size() - 2] + "." + labels.back();
}

void checkTokenEndpoint(const std::string& registryScheme, const std::string& registryHost,
                        std::optional<int> registryPort, const std::string& realm) {
  auto realmURL = parseURL(realm);
  if (registryHost.empty() || !realmURL || !realmURL->host) {
    throw RegistryClientError::insecureCredentialExchange(
        "cannot determine registry or authorization server host");
  }
  const std::string& realmHost = *realmURL->host;
  if (lower(registryScheme) != "https" || realmURL->scheme != "https") {
    throw RegistryClientError::insecureCredentialExchange("token exchange between " + registryHost +
                                                          " and " + realmHost +
                                                          " requires https on both endpoints");
  }
  auto a = registrableDomain(registryHost);
  auto b = registrableDomain(realmHost);
  if (a || b) {
    if (!a || !b || *a != *b) {
      throw RegistryClientError::insecureCredentialExchange(
          "authorization server " + realmHost + " is not in the same registrable domain as " +
          "registry " + registryHost);
    }
    return;
  }
  if (lower(registryHost) != lower(realmHost) ||
      registryPort.value_or(443) != realmURL->port.value_or(443)) {
    throw RegistryClientError::insecureCredentialExchange(
        "authorization server " + realmHost + " does not match registry " + registryHost);
  }
}

std::optional<ProxySetting> proxyFromEnvironment(const std::string& scheme,
                                                 const std::string& host) {
  std::optional<std::string> text;
  if (scheme == "https") {
    text = env("HTTPS_PROXY");
    if (!text) text = env("https_proxy");
  } else {
    text = env("HTTP_PROXY");
    if (!text) text = env("http_proxy");
  }
  if (!text) return std::nullopt;

  auto noProxy = env("NO_PROXY");
  if (!noProxy) noProxy = env("no_proxy");
  if (noProxy) {
    std::size_t start = 0;
    while (start <= noProxy->size()) {
      auto comma = noProxy->find(',', start);
      auto entry = trim(std::string_view(*noProxy).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      start = comma == std::string::npos ? noProxy->size() + 1 : comma + 1;
      if (entry.empty()) continue;
      auto endsWith = [&](const std::string& suffix) {
        return host.size() >= suffix.size() &&
               host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0;
      };
      if (entry == "*" || entry == host) return std::nullopt;
      if (entry.rfind("*.", 0) == 0 && endsWith(entry.substr(1))) return std::nullopt;
      if (entry.rfind(".", 0) == 0 && endsWith(entry)) return std::nullopt;
    }
  }

  auto url = parseURL(*text);
  if (!url || !url->host) return std::nullopt;
  ProxySetting proxy;
  proxy.host = *url->host;
  proxy.port = url->port.value_or(url->scheme == "https" ? 443 : 80);
  return proxy;
}

}  // namespace boxhaven::oci
