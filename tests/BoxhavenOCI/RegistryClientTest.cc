#include "BoxhavenOCI/RegistryClient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "BoxhavenError/BoxhavenError.h"
#include "tests/BoxhavenOCI/ScriptedRegistry.h"
#include "tests/fixtures/ScriptedServer.h"

namespace boxhaven::oci {
namespace {

using corvex::testing::ScriptedServer;
using nlohmann::json;
using testing::ScriptBuilder;

const std::string kDigest = "sha256:" + std::string(64, 'a');

RetryOptions fastRetries() {
  RetryOptions r;
  r.retryInterval = std::chrono::milliseconds(10);
  return r;
}

std::unique_ptr<RegistryClient> clientFor(const ScriptedServer& server, bool tls,
                                          std::shared_ptr<const Authentication> auth = nullptr) {
  return std::make_unique<RegistryClient>("127.0.0.1", tls ? "https" : "http", server.port(),
                                          std::move(auth), "boxhaven-registry-client",
                                          fastRetries(), RegistryClient::kDefaultBufferSize,
                                          TLSConfiguration{server.caFile()});
}

json challenge(const std::string& value, int status = 401) {
  return {{"status", status}, {"headers", {{"WWW-Authenticate", value}}}};
}

json resolved() {
  return {{"status", 200},
          {"headers",
           {{"Docker-Content-Digest", kDigest},
            {"Content-Type", "application/vnd.oci.image.index.v1+json"},
            {"Content-Length", "7"}}}};
}

template <class Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

const char* kManifestPath = "/v2/r/manifests/t";

TEST(RegistryClientTest, TokenEndpointMustLiveNextToTheRegistry) {
  struct Case {
    std::string challenge;
    std::string error;
  };
  const Case cases[] = {
      {R"(Bearer realm="https://auth.other-company.example/token",service="s",scope="x")",
       "refusing insecure credential exchange: authorization server auth.other-company.example "
       "is not in the same registrable domain as registry 127.0.0.1"},
      {R"(Bearer realm="https://127.0.0.1:1/token",service="s")",
       "refusing insecure credential exchange: authorization server 127.0.0.1 does not match "
       "registry 127.0.0.1"},
      {R"(Bearer realm="http://127.0.0.1:{port}/token",service="s")",
       "refusing insecure credential exchange: token exchange between 127.0.0.1 and 127.0.0.1 "
       "requires https on both endpoints"},
      {R"(Bearer service="s")", "cannot parse realm from WWW-Authenticate header"},
      {R"(Bearer realm="https://127.0.0.1:{port}/token")",
       "cannot parse service from WWW-Authenticate header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    ScriptBuilder script;
    script.route("HEAD", kManifestPath, json::array({challenge(c.challenge)}));
    ScriptedServer server(script.json(), true);
    auto client = clientFor(server, true, std::make_shared<BasicAuthentication>("u", "secret"));
    EXPECT_NE(errorOf([&] { client->resolve("r", "t"); }).find(c.error), std::string::npos)
        << errorOf([&] { client->resolve("r", "t"); });
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.path, kManifestPath);  // no token request was ever sent
      EXPECT_EQ(r.header("Authorization"), "");
    }
  }
}

TEST(RegistryClientTest, TokenServiceRedirectsAndChallengesAreRefused) {
  const std::pair<json, std::string> cases[] = {
      {{{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:{port}/elsewhere"}}}},
       "authorization server 127.0.0.1 redirected the token request"},
      {challenge(R"(Basic realm="token")"),
       "authorization server 127.0.0.1 issued its own authentication challenge"},
      {{{"status", 200}, {"body", R"({"expires_in":60})"}}, "failed to fetch Bearer token"},
      {{{"status", 401}, {"body", "{}"}}, "Reason: access denied or wrong credentials"},
  };
  for (const auto& [tokenAnswer, error] : cases) {
    SCOPED_TRACE(error);
    ScriptBuilder script;
    script.route(
        "HEAD", kManifestPath,
        json::array({challenge(
            R"(Bearer realm="https://127.0.0.1:{port}/token",service="reg",scope="repository:r:pull")")}));
    script.route("GET", "/token", json::array({tokenAnswer}));
    script.route("GET", "/elsewhere",
                 json::array({{{"status", 200}, {"body", R"({"token":"t"})"}}}));
    ScriptedServer server(script.json(), true);
    auto client = clientFor(server, true, std::make_shared<BasicAuthentication>("u", "p"));
    EXPECT_NE(errorOf([&] { client->resolve("r", "t"); }).find(error), std::string::npos)
        << errorOf([&] { client->resolve("r", "t"); });
    for (const auto& r : server.requests()) {
      EXPECT_NE(r.path, "/elsewhere");
      if (r.path.rfind("/token", 0) == 0) {
        EXPECT_EQ(
            r.path,
            "/token?client_id=boxhaven-registry-client&service=reg&scope=repository%3ar%3apull");
        EXPECT_EQ(r.header("Authorization"), BasicAuthentication("u", "p").token());
      } else {
        EXPECT_EQ(r.header("Authorization"), "");
      }
    }
  }
}

TEST(RegistryClientTest, BearerTokenIsFetchedAndUsed) {
  ScriptBuilder script;
  script.route(
      "HEAD", kManifestPath,
      json::array(
          {challenge(
               R"(Bearer realm="https://127.0.0.1:{port}/token",service="reg",scope="repository:r:pull")"),
           resolved()}));
  script.route("GET", "/token",
               json::array({{{"status", 200}, {"body", R"({"access_token":"tok-1"})"}}}));
  ScriptedServer server(script.json(), true);
  auto client = clientFor(server, true);
  auto d = client->resolve("r", "t");
  EXPECT_EQ(d.digest, kDigest);
  EXPECT_EQ(d.size, 7);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Authorization"), "");  // anonymous token request
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok-1");
}

TEST(RegistryClientTest, RefusedTokensEndAfterTheRetryBudget) {
  ScriptBuilder script;
  script.route("HEAD", kManifestPath,
               json::array({challenge(
                   R"(Bearer realm="https://127.0.0.1:{port}/token",service="reg",scope="s")")}));
  script.route("GET", "/token", json::array({{{"status", 200}, {"body", R"({"token":"t"})"}}}));
  ScriptedServer server(script.json(), true);
  auto client = clientFor(server, true);
  EXPECT_NE(errorOf([&] { client->resolve("r", "t"); }).find("401 Unauthorized"),
            std::string::npos);
  EXPECT_LE(server.requests().size(), 8u);
}

TEST(RegistryClientTest, BasicCredentialsOnlyOverHTTPSAndOnlyOnce) {
  {
    ScriptBuilder script;
    script.route("HEAD", kManifestPath,
                 json::array({challenge(R"(Basic realm="reg")"), resolved()}));
    ScriptedServer server(script.json(), true);
    auto client = clientFor(server, true, std::make_shared<BasicAuthentication>("u", "p"));
    EXPECT_EQ(client->resolve("r", "t").digest, kDigest);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "");
    EXPECT_EQ(requests[1].header("Authorization"), "Basic dTpw");
  }
  {
    ScriptBuilder script;
    script.route("HEAD", kManifestPath, json::array({challenge(R"(Basic realm="reg")")}));
    ScriptedServer server(script.json(), true);
    auto client = clientFor(server, true, std::make_shared<BasicAuthentication>("u", "wrong"));
    EXPECT_NE(errorOf([&] { client->resolve("r", "t"); })
                  .find("failed with response: 401 Unauthorized. Reason: access denied or wrong "
                        "credentials"),
              std::string::npos);
    EXPECT_EQ(server.requests().size(), 2u);
  }
  for (int status : {200, 401}) {
    SCOPED_TRACE(status);
    ScriptBuilder script;
    script.route("HEAD", kManifestPath, json::array({challenge(R"(Basic realm="reg")", status)}));
    ScriptedServer server(script.json(), false);
    auto client = clientFor(server, false, std::make_shared<BasicAuthentication>("u", "p"));
    EXPECT_EQ(errorOf([&] { client->resolve("r", "t"); }),
              "refusing insecure credential exchange: registry 127.0.0.1 issued an "
              "authentication challenge over an insecure connection");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "");
  }
}

TEST(RegistryClientTest, CredentialsDoNotFollowRedirectsToAnotherHost) {
  ScriptBuilder storage;
  storage.route("GET", "/blob", json::array({ScriptBuilder::ok("{}")}));
  ScriptedServer storageServer(storage.json(), false);
  ScriptBuilder script;
  script.route(
      "GET", "/v2/r/blobs/" + kDigest,
      json::array({challenge(R"(Basic realm="reg")"),
                   {{"status", 307},
                    {"headers",
                     {{"Location",
                       "http://localhost:" + std::to_string(storageServer.port()) + "/blob"}}}}}));
  ScriptedServer server(script.json(), true);
  auto client = clientFor(server, true, std::make_shared<BasicAuthentication>("u", "p"));
  Descriptor d{"application/octet-stream", kDigest, 2, {}, {}, {}, {}};
  EXPECT_EQ(client->fetchData("r", d), "{}");
  ASSERT_EQ(storageServer.requests().size(), 1u);
  EXPECT_EQ(storageServer.requests()[0].header("Authorization"), "");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Basic dTpw");
}

TEST(RegistryClientTest, ServerErrorsAreRetriedThreeTimes) {
  json unavailable = {{"status", 503},
                      {"body", R"({"errors":[{"code":"UNAVAILABLE","message":"busy"}]})"}};
  {
    ScriptBuilder script;
    script.route("HEAD", kManifestPath,
                 json::array({unavailable, unavailable, unavailable, resolved()}));
    ScriptedServer server(script.json(), false);
    EXPECT_EQ(clientFor(server, false)->resolve("r", "t").digest, kDigest);
    EXPECT_EQ(server.requests().size(), 4u);
  }
  {
    ScriptBuilder script;
    script.route("GET", "/v2/r/blobs/" + kDigest, json::array({unavailable}));
    ScriptedServer server(script.json(), false);
    Descriptor d{"application/octet-stream", kDigest, 2, {}, {}, {}, {}};
    auto error = errorOf([&] { clientFor(server, false)->fetchData("r", d); });
    EXPECT_EQ(error, "HTTP request to http://127.0.0.1:" + std::to_string(server.port()) +
                         "/v2/r/blobs/" + kDigest +
                         " failed with response: 503 Service Unavailable. Reason: "
                         R"({"errors":[{"code":"UNAVAILABLE","message":"busy"}]})");
    EXPECT_EQ(server.requests().size(), 4u);
  }
}

TEST(RegistryClientTest, ResolveNeedsItsHeaders) {
  const std::pair<json, std::string> cases[] = {
      {{{"Content-Type", "x"}, {"Content-Length", "1"}},
       "missing required header Docker-Content-Digest"},
      {{{"Docker-Content-Digest", kDigest}, {"Content-Length", "1"}},
       "missing required header Content-Type"},
      {{{"Docker-Content-Digest", kDigest}, {"Content-Type", "x"}, {"Content-Length", "12x"}},
       "invalid Content-Length 12x"},
      {{{"Docker-Content-Digest", "sha256:XYZ"}, {"Content-Type", "x"}, {"Content-Length", "1"}},
       "digest sha256:XYZ must encode 64 hex characters, got 3"},
  };
  for (const auto& [headers, error] : cases) {
    SCOPED_TRACE(error);
    ScriptBuilder script;
    script.route("HEAD", kManifestPath, json::array({{{"status", 200}, {"headers", headers}}}));
    ScriptedServer server(script.json(), false);
    EXPECT_NE(errorOf([&] { clientFor(server, false)->resolve("r", "t"); }).find(error),
              std::string::npos)
        << errorOf([&] { clientFor(server, false)->resolve("r", "t"); });
  }
}

TEST(RegistryClientTest, HostileBodiesAreCutOff) {
  const std::string oversized(5 * 1024 * 1024, 'x');
  ScriptBuilder script;
  script.route("GET", "/v2/r/manifests/" + kDigest,
               json::array({{{"status", 200}, {"body_repeat", {"x", oversized.size()}}}}));
  script.route("GET", "/v2/r/blobs/" + kDigest,
               json::array({{{"status", 200}, {"body_repeat", {"y", 3 * 1024 * 1024}}}}));
  script.route("GET", "/loop",
               json::array({{{"status", 302}, {"headers", {{"Location", "/loop"}}}}}));
  script.route("GET", "/v2/r/blobs/sha256:" + std::string(64, 'b'),
               json::array({{{"status", 302}, {"headers", {{"Location", "/loop"}}}}}));
  script.route("GET", "/v2/r/blobs/sha256:" + std::string(64, 'c'),
               json::array({{{"status", 200},
                             {"body_repeat", {"z", 1000}},
                             {"close_after", 10},
                             {"headers", {{"Content-Length", "1000"}}}}}));
  ScriptedServer server(script.json(), false);
  auto client = clientFor(server, false);
  Descriptor manifest{std::string(MediaTypes::imageManifest), kDigest, 10, {}, {}, {}, {}};
  EXPECT_NE(errorOf([&] { client->fetchData("r", manifest); }).find("byte limit"),
            std::string::npos);

  auto dir = std::filesystem::temp_directory_path() / ("boxhaven-blob-" + newUUID());
  std::filesystem::create_directories(dir);
  Descriptor blob{"application/octet-stream", kDigest, 1024 * 1024 + 1, {}, {}, {}, {}};
  EXPECT_NE(errorOf([&] {
              client->fetchBlob("r", blob, dir / "b", nullptr);
            }).find("is larger than its declared size"),
            std::string::npos);
  std::filesystem::remove_all(dir);

  Descriptor loop{"application/octet-stream", "sha256:" + std::string(64, 'b'), 1, {}, {}, {}, {}};
  EXPECT_NE(errorOf([&] { client->fetchData("r", loop); }).find("redirect"), std::string::npos);
  Descriptor truncated{
      "application/octet-stream", "sha256:" + std::string(64, 'c'), 1000, {}, {}, {}, {}};
  auto error = errorOf([&] { client->fetchData("r", truncated); });
  EXPECT_NE(error.find("internalError"), std::string::npos) << error;
  Descriptor hostile{"application/octet-stream", "sha256:../../x", 1, {}, {}, {}, {}};
  EXPECT_NE(errorOf([&] { client->fetchData("r", hostile); }).find("must encode 64 hex characters"),
            std::string::npos);
}

TEST(RegistryClientTest, NameResolutionFailureIsNotRetried) {
  RegistryClient client("registry.boxhaven-test.invalid", "https", std::nullopt, nullptr, "id",
                        RetryOptions{}, RegistryClient::kDefaultBufferSize, {});
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { client.resolve("r", "t"); }),
            "internalError: \"failed to resolve either repository hostname "
            "registry.boxhaven-test.invalid\"");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
}

TEST(RegistryClientTest, ProxyFromEnvironment) {
  struct Case {
    const char* https;
    const char* noProxy;
    std::string host;
    std::optional<std::string> proxyHost;
    int port;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", nullptr, "r.io", "proxy.example", 3128},
      {"https://proxy.example", nullptr, "r.io", "proxy.example", 443},
      {"http://proxy.example", nullptr, "r.io", "proxy.example", 80},
      {"proxy.example:3128", nullptr, "r.io", std::nullopt, 0},
      {"http://proxy.example", "*", "r.io", std::nullopt, 0},
      {"http://proxy.example", "a.io, r.io", "r.io", std::nullopt, 0},
      {"http://proxy.example", "*.corp.example", "r.corp.example", std::nullopt, 0},
      {"http://proxy.example", ".corp.example", "r.corp.example", std::nullopt, 0},
      {"http://proxy.example", ".corp.example", "corp.example.io", "proxy.example", 80},
      {nullptr, nullptr, "r.io", std::nullopt, 0},
  };
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.https ? c.https : "-") + " " + (c.noProxy ? c.noProxy : "-"));
    if (c.https) ::setenv("HTTPS_PROXY", c.https, 1);
    if (c.noProxy) ::setenv("no_proxy", c.noProxy, 1);
    auto proxy = proxyFromEnvironment("https", c.host);
    EXPECT_EQ(proxy ? std::optional(proxy->host) : std::nullopt, c.proxyHost);
    if (proxy) {
      EXPECT_EQ(proxy->port, c.port);
    }
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("no_proxy");
  }
  ::setenv("http_proxy", "http://plain.example:8080", 1);
  EXPECT_EQ(proxyFromEnvironment("http", "r.io")->host, "plain.example");
  EXPECT_FALSE(proxyFromEnvironment("https", "r.io"));
  ::unsetenv("http_proxy");
}

TEST(RegistryClientTest, ProxyNameResolutionFailureNamesTheProxy) {
  ::setenv("HTTPS_PROXY", "http://proxy.boxhaven-test.invalid:3128", 1);
  RegistryClient client("registry.boxhaven-test.invalid", "https", std::nullopt, nullptr, "id",
                        std::nullopt, RegistryClient::kDefaultBufferSize, {});
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(errorOf([&] { client.resolve("r", "t"); }),
            "internalError: \"failed to resolve either repository hostname "
            "registry.boxhaven-test.invalid or proxy hostname proxy.boxhaven-test.invalid\"");
}

TEST(RegistryClientTest, RequestsGoThroughTheChosenProxyOnly) {
  const std::string host = "registry.boxhaven-test.invalid";
  ScriptBuilder script;
  script.route("HEAD", "http://" + host + "/v2/r/manifests/t", json::array({resolved()}));
  ScriptedServer proxy(script.json(), false);
  auto proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto make = [&] {
    return RegistryClient(host, "http", std::nullopt, nullptr, "id", std::nullopt,
                          RegistryClient::kDefaultBufferSize, {});
  };
  ::setenv("HTTP_PROXY", proxyURL.c_str(), 1);
  EXPECT_EQ(make().resolve("r", "t").digest, kDigest);
  ASSERT_EQ(proxy.requests().size(), 1u);

  // Excluded hosts, and variables libcurl would read on its own, never reach the proxy.
  ::setenv("NO_PROXY", ("other.example, ." + host.substr(host.find('.') + 1)).c_str(), 1);
  EXPECT_NE(errorOf([&] { make().resolve("r", "t"); }).find("failed to resolve"),
            std::string::npos);
  ::unsetenv("NO_PROXY");
  ::unsetenv("HTTP_PROXY");
  ::setenv("ALL_PROXY", proxyURL.c_str(), 1);
  ::setenv("http_proxy", "", 1);
  EXPECT_NE(errorOf([&] { make().resolve("r", "t"); }).find("failed to resolve"),
            std::string::npos);
  ::unsetenv("ALL_PROXY");
  ::unsetenv("http_proxy");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(RegistryClientTest, CatalogPagesAndReferrers) {
  ScriptBuilder script;
  script.route(
      "GET", "/v2/_catalog",
      json::array({{{"status", 200},
                    {"headers", {{"Link", R"(</v2/_catalog?last=b%2Fx&n=100>; rel="next")"}}},
                    {"body", R"({"repositories":["a/x","b/x"]})"}},
                   {{"status", 200}, {"body", R"({"repositories":["b/y","c/z"]})"}}}));
  script.route(
      "GET", "/v2/r/referrers/" + kDigest,
      json::array({{{"status", 200},
                    {"body", R"({"schemaVersion":2,"mediaType":")" +
                                 std::string(MediaTypes::index) + R"(","manifests":[]})"}}}));
  ScriptedServer server(script.json(), false);
  auto client = clientFor(server, false);
  EXPECT_EQ(client->catalog(std::string("b/")), (std::vector<std::string>{"b/x", "b/y"}));
  EXPECT_TRUE(client->referrers("r", kDigest, std::string("application/x y")).manifests.empty());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/v2/_catalog?n=100&last=b%2Fx");
  EXPECT_EQ(requests[2].path, "/v2/r/referrers/" + kDigest + "?artifactType=application%2Fx%20y");
}

TEST(RegistryClientTest, ChallengesAndDomains) {
  auto challenges = parseChallenges(
      {R"(Bearer realm="https://a/token",service="svc",scope="repository:x:pull",error="insufficient_scope")",
       "Basic", R"( Basic realm="one" )", R"(Basic realm="two")"});
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_EQ(challenges[0].type, "Bearer");
  EXPECT_EQ(challenges[0].realm, "https://a/token");
  EXPECT_EQ(challenges[0].scope, "repository:x:pull");
  EXPECT_EQ(challenges[0].error, "insufficient_scope");
  EXPECT_EQ(challenges[1].realm, "two");

  const std::pair<std::string, std::optional<std::string>> domains[] = {
      {"registry.example.com", "example.com"},
      {"Auth.Example.COM", "example.com"},
      {"localhost", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"[::1]", std::nullopt},
      {"a..b.", "a.b"},
  };
  for (const auto& [host, domain] : domains) EXPECT_EQ(registrableDomain(host), domain) << host;
  EXPECT_NO_THROW(checkTokenEndpoint("https", "registry.example.com", std::nullopt,
                                     "https://auth.example.com/token"));
  EXPECT_NO_THROW(checkTokenEndpoint("https", "127.0.0.1", 443, "https://127.0.0.1/token"));
  EXPECT_THROW(checkTokenEndpoint("https", "registry.example.com", std::nullopt,
                                  "https://example.org/token"),
               RegistryClientError);
}

TEST(RegistryClientTest, ConstructionFromReference) {
  RegistryClient client("localhost:5000/x:1", true, nullptr, {});
  EXPECT_EQ(client.scheme(), "http");
  EXPECT_EQ(client.host(), "localhost");
  EXPECT_EQ(client.port(), 5000);
  EXPECT_EQ(RegistryClient("docker.io/library/x:1", false, nullptr, {}).host(),
            "registry-1.docker.io");
  EXPECT_EQ(errorOf([] { RegistryClient("alpine:1", false, nullptr, {}); }),
            "invalidArgument: \"invalid domain for image reference alpine:1\"");
  ::setenv("SSL_CERT_FILE", "/a", 1);
  ::setenv("CURL_CA_BUNDLE", "/b", 1);
  EXPECT_EQ(TLSConfiguration::fromEnvironment().caFile, "/a");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(TLSConfiguration::fromEnvironment().caFile, "/b");
  ::unsetenv("CURL_CA_BUNDLE");
  ::setenv("REQUESTS_CA_BUNDLE", "/c", 1);
  EXPECT_EQ(TLSConfiguration::fromEnvironment().caFile, "/c");
}

}  // namespace
}  // namespace boxhaven::oci
