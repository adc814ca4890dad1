// The registry client against peers that stall, and its own use of libcurl's memory and
// connections.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "BoxhavenOCI/RegistryClient.h"
#include "tests/BoxhavenOCI/ScriptedRegistry.h"
#include "tests/fixtures/ScriptedServer.h"

namespace boxhaven::oci {
namespace {

namespace fs = std::filesystem;
using corvex::testing::ScriptedServer;
using nlohmann::json;
using testing::ScriptBuilder;

// libcurl's allocations of this whole test program, counted from before its first use of curl
// (static initialisation runs before any test). Only blocks still held are counted.
std::atomic<long> curlBlocksHeld{0};

void* countedMalloc(size_t size) {
  void* p = std::malloc(size);
  if (p) ++curlBlocksHeld;
  return p;
}
void countedFree(void* p) {
  if (p) --curlBlocksHeld;
  std::free(p);
}
void* countedRealloc(void* p, size_t size) {
  void* q = std::realloc(p, size);
  if (!p && q) ++curlBlocksHeld;
  if (p && !q && size == 0) --curlBlocksHeld;
  return q;
}
char* countedStrdup(const char* text) {
  char* copy = ::strdup(text);
  if (copy) ++curlBlocksHeld;
  return copy;
}
void* countedCalloc(size_t count, size_t size) {
  void* p = std::calloc(count, size);
  if (p) ++curlBlocksHeld;
  return p;
}

const bool curlCounted =
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, countedMalloc, countedFree, countedRealloc,
                         countedStrdup, countedCalloc) == CURLE_OK;

template <class Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

std::unique_ptr<RegistryClient> clientFor(const ScriptedServer& server, bool tls,
                                          TransferLimits limits = {}) {
  RetryOptions retries;
  retries.retryInterval = std::chrono::milliseconds(10);
  return std::make_unique<RegistryClient>(
      "127.0.0.1", tls ? "https" : "http", server.port(), nullptr, "boxhaven-registry-client",
      retries, RegistryClient::kDefaultBufferSize, TLSConfiguration{server.caFile()}, limits);
}

TEST(RegistryLimitsTest, StalledTransfersFailWithoutRetrying) {
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
      R"("config":{"mediaType":"x","digest":"sha256:)" +
      std::string(64, 'c') + R"(","size":2},"layers":[]})";
  const std::string blob(3 * 1024 * 1024, 'b');
  const Descriptor manifestDescriptor{std::string(MediaTypes::imageManifest),
                                      SHA256Hasher::hash(manifest).digestString(),
                                      static_cast<std::int64_t>(manifest.size()),
                                      {},
                                      {},
                                      {},
                                      {}};
  const Descriptor blobDescriptor{std::string(MediaTypes::imageLayerGzip),
                                  SHA256Hasher::hash(blob).digestString(),
                                  static_cast<std::int64_t>(blob.size()),
                                  {},
                                  {},
                                  {},
                                  {}};
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    json response;
    std::function<void(RegistryClient&)> call;
  };
  const fs::path file = fs::temp_directory_path() / ("boxhaven-stall-" + newUUID());
  const std::vector<Case> cases = {
      {"HEAD never answered",
       "HEAD",
       "/v2/r/manifests/t",
       {{"stall_headers", true}},
       [](RegistryClient& c) { c.resolve("r", "t"); }},
      {"half a manifest",
       "GET",
       "/v2/r/manifests/" + manifestDescriptor.digest,
       {{"status", 200},
        {"body", manifest},
        {"stall_after", manifest.size() / 2},
        {"headers", {{"Content-Type", std::string(MediaTypes::imageManifest)}}}},
       [&](RegistryClient& c) { c.fetchData("r", manifestDescriptor); }},
      {"blob stops mid-body",
       "GET",
       "/v2/r/blobs/" + blobDescriptor.digest,
       {{"status", 200}, {"body", blob}, {"stall_after", 1024 * 1024}},
       [&](RegistryClient& c) { c.fetchBlob("r", blobDescriptor, file, nullptr); }},
  };
  TransferLimits limits;
  limits.stallTimeout = std::chrono::seconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBuilder script;
    script.route(c.method, c.path, json::array({c.response}));
    ScriptedServer server(script.json(), false);
    auto client = clientFor(server, false, limits);
    const auto started = std::chrono::steady_clock::now();
    const std::string error = errorOf([&] { c.call(*client); });
    EXPECT_NE(error.find("transfer stalled: no data for 1 s"), std::string::npos) << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    // A hang would end here only by the test's own timeout; a generous bound names the fault.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(server.requests().size(), 1u);
  }
  fs::remove(file);
}

TEST(RegistryLimitsTest, RefusedTokenEndpointsLeakNothing) {
  ASSERT_TRUE(curlCounted) << "libcurl was initialised before the counting allocator";
  ScriptBuilder script;
  script.route(
      "HEAD", "/v2/r/manifests/t",
      json::array(
          {{{"status", 401},
            {"headers",
             {{"WWW-Authenticate",
               R"(Bearer realm="https://auth.other-company.example/token",service="s")"}}}}}));
  ScriptedServer server(script.json(), true);
  auto client = clientFor(server, true);
  auto refuse = [&] {
    EXPECT_NE(errorOf([&] { client->resolve("r", "t"); }).find("is not in the same registrable"),
              std::string::npos);
  };
  // The first calls fill the caches a client keeps (connections, TLS sessions).
  for (int i = 0; i < 3; ++i) refuse();
  const long before = curlBlocksHeld.load();
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i) refuse();
  // A URL handle is several blocks (the handle and its parts); one left per call would show.
  EXPECT_LT(curlBlocksHeld.load() - before, kCalls);
}

TEST(RegistryLimitsTest, ConnectionsAreReusedButNeverShared) {
  const std::string blob(64 * 1024, 'z');
  ScriptBuilder script;
  const Descriptor d = script.blob(blob, MediaTypes::imageLayerGzip);
  ScriptedServer server(script.json(), false);
  auto client = clientFor(server, false);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->fetchData("r", d), blob);
  std::set<int> ports;
  for (const auto& r : server.requests()) ports.insert(r.clientPort);
  EXPECT_EQ(ports.size(), 1u) << "one after another, the transfers reuse one connection";

  constexpr int kThreads = 6, kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) good += client->fetchData("r", d) == blob;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  ports.clear();
  for (const auto& r : server.requests()) ports.insert(r.clientPort);
  // Each transfer holds its handle's connections: never more connections than handles in use.
  EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads) + 1);
}

}  // namespace
}  // namespace boxhaven::oci
