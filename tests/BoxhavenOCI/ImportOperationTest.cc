#include "BoxhavenOCI/ImportOperation.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "BoxhavenError/BoxhavenError.h"
#include "tests/BoxhavenOCI/ScriptedRegistry.h"
#include "tests/fixtures/ScriptedServer.h"

namespace boxhaven::oci {
namespace {
namespace fs = std::filesystem;
using corvex::testing::ScriptedServer;
using testing::ScriptBuilder;

class ImportOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("boxhaven-import-" + newUUID());
    store = std::make_shared<LocalContentStore>(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs an import of `root` from `server` in a fresh session; commits on success, cancels on
  // failure (as the image store does) and rethrows.
  Descriptor run(const ScriptedServer& server, const Descriptor& root,
                 const PlatformMatcher& matcher, TransferLimits limits = {}) {
    RegistryClient client("127.0.0.1", "http", server.port(), nullptr, "id", std::nullopt,
                          RegistryClient::kDefaultBufferSize, {}, limits);
    auto session = store->newIngestSession();
    try {
      ImportOperation op("r", store, client, session.ingestDir, nullptr, 3, limits);
      auto result = op.importImage(root, matcher);
      store->completeIngestSession(session.id);
      return result;
    } catch (...) {
      store->cancelIngestSession(session.id);
      throw;
    }
  }

  std::size_t requestsFor(const ScriptedServer& server, const std::string& digest) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.find(digest) != std::string::npos;
    return n;
  }

  fs::path dir;
  std::shared_ptr<LocalContentStore> store;
};

TEST_F(ImportOperationTest, SingleManifestGetsASynthesisedIndex) {
  ScriptBuilder script;
  auto manifest = script.image("arm64", std::string(2 * 1024 * 1024, 'L'));
  ScriptedServer server(script.json(), false);
  auto root = run(server, manifest, createPlatformMatcher(std::nullopt));
  EXPECT_EQ(root.mediaType, MediaTypes::index);
  auto index = store->getDecoded<Index>(root.digest);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->annotations->at(std::string(AnnotationKeys::boxhavenIndexIndirect)), "true");
  ASSERT_EQ(index->manifests.size(), 1u);
  EXPECT_EQ(index->manifests[0].digest, manifest.digest);
  EXPECT_EQ(index->manifests[0].platform, Platform("arm64", "linux"));
  for (const auto& entry : fs::directory_iterator(store->blobPath())) {
    LocalContent content(entry.path());
    EXPECT_EQ(content.digest().encoded(), entry.path().filename().string());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(store->blobPath()), fs::directory_iterator()), 4);

  // A second import reuses the stored blobs instead of downloading them again.
  auto layerRequests = server.requests().size();
  run(server, manifest, createPlatformMatcher(std::nullopt));
  EXPECT_EQ(server.requests().size(), layerRequests);
}

TEST_F(ImportOperationTest, SharedLayersDownloadOnceAndFiltersApply) {
  ScriptBuilder script;
  std::string layer(3 * 1024 * 1024, 'S');
  auto amd = script.image("amd64", layer);
  auto arm = script.image("arm64", layer);
  amd.platform = Platform("amd64", "linux");
  arm.platform = Platform("arm64", "linux");
  auto plain = script.image("s390x", "p");  // no platform in the index: always kept
  Index index;
  index.mediaType = std::string(MediaTypes::index);
  index.manifests = {amd, arm, plain};
  auto root = script.blob(encodeJSON(index), MediaTypes::index);
  auto layerDigest = SHA256Hasher::hash(layer).digestString();
  {
    ScriptedServer server(script.json(), false);
    EXPECT_EQ(run(server, root, createPlatformMatcher(std::nullopt)), root);
    EXPECT_EQ(requestsFor(server, layerDigest), 1u);
    EXPECT_EQ(requestsFor(server, amd.digest), 1u);
    EXPECT_EQ(requestsFor(server, plain.digest), 1u);
  }
  store->deleteKeeping({});
  ScriptedServer server(script.json(), false);
  auto result = run(server, root, createPlatformMatcher(Platform("arm64", "linux")));
  EXPECT_EQ(result, root);
  EXPECT_EQ(requestsFor(server, layerDigest), 1u);
  EXPECT_EQ(requestsFor(server, amd.digest), 0u);
  EXPECT_EQ(requestsFor(server, arm.digest), 1u);
  EXPECT_EQ(requestsFor(server, plain.digest), 1u);
}

TEST_F(ImportOperationTest, MismatchedBlobsFailAndLeaveNothingBehind) {
  for (std::size_t size : {std::size_t{100}, std::size_t{2 * 1024 * 1024}}) {
    SCOPED_TRACE(size);
    ScriptBuilder script;
    std::string layer(size, 'a');
    std::string forged(size, 'b');
    auto manifest = script.image("amd64", layer, forged);
    ScriptedServer server(script.json(), false);
    try {
      run(server, manifest, createPlatformMatcher(std::nullopt));
      ADD_FAILURE() << "imported";
    } catch (const BoxhavenError& e) {
      EXPECT_EQ(e.message(), "digest mismatch");
    }
    EXPECT_TRUE(fs::is_empty(store->blobPath()));
    EXPECT_TRUE(fs::is_empty(store->ingestPath()));
  }
}

TEST_F(ImportOperationTest, HostileDocumentsFailCleanly) {
  const std::string zeros = "sha256:" + std::string(64, '0');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schemaVersion":2,"config":{"mediaType":"x","digest":")" + zeros +
           R"(","size":2},"layers":[{"mediaType":"x","digest":")" + zeros + R"(","size":-1}]})",
       "content size cannot be negative, got -1"},
      {R"({"schemaVersion":2,"config":{"mediaType":"x","digest":"sha512:)" + std::string(128, 'a') +
           R"(","size":2},"layers":[]})",
       "invalid content digest"},
      {R"({"schemaVersion":2,"config":{"mediaType":"x","digest":"sha256:../../../etc/passwd",)"
       R"("size":2},"layers":[]})",
       "invalid content digest"},
      {"{" + std::string(5 * 1024 * 1024, ' ') + "}", "byte limit"},
  };
  for (const auto& [document, error] : cases) {
    SCOPED_TRACE(error);
    ScriptBuilder script;
    auto manifest = script.blob(document, MediaTypes::imageManifest);
    ScriptedServer server(script.json(), false);
    try {
      run(server, manifest, createPlatformMatcher(std::nullopt));
      ADD_FAILURE() << "imported";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(store->blobPath()));
    EXPECT_TRUE(fs::is_empty(store->ingestPath()));
  }
}

// A manifest whose layer declares `declared` bytes and whose body never ends.
Descriptor endlessLayerImage(ScriptBuilder& script, std::int64_t declared) {
  Descriptor layer{std::string(MediaTypes::imageLayerGzip),
                   "sha256:" + std::string(64, 'e'),
                   declared,
                   {},
                   {},
                   {},
                   {}};
  script.route(
      "GET", "/v2/r/blobs/" + layer.digest,
      nlohmann::json::array({{{"status", 200},
                              {"body", ""},
                              {"endless", true},
                              {"headers", {{"Content-Length", std::to_string(declared)}}}}}));
  Image config;
  config.architecture = "amd64";
  config.os = "linux";
  Manifest m;
  m.mediaType = std::string(MediaTypes::imageManifest);
  m.config = script.blob(encodeJSON(config), MediaTypes::imageConfig);
  m.layers = {layer};
  return script.blob(encodeJSON(m), MediaTypes::imageManifest);
}

TEST_F(ImportOperationTest, OversizedDeclarationsAreRefusedBeforeDownloading) {
  struct Case {
    std::string name;
    std::int64_t declared;
    std::int64_t ceiling;
  };
  const Case cases[] = {
      {"2^50 bytes against the default", std::int64_t{1} << 50, TransferLimits{}.maxDescriptorSize},
      {"just over a small ceiling", (4 << 20) + 1, 4 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBuilder script;
    auto manifest = endlessLayerImage(script, c.declared);
    ScriptedServer server(script.json(), false);
    TransferLimits limits;
    limits.maxDescriptorSize = c.ceiling;
    try {
      run(server, manifest, createPlatformMatcher(std::nullopt), limits);
      ADD_FAILURE() << "imported";
    } catch (const BoxhavenError& e) {
      EXPECT_EQ(e.message(), "descriptor sha256:" + std::string(64, 'e') + " declares " +
                                 std::to_string(c.declared) + " bytes, outside 0 to the " +
                                 std::to_string(c.ceiling) + " byte limit");
    }
    EXPECT_EQ(requestsFor(server, std::string(64, 'e')), 0u);
    EXPECT_TRUE(fs::is_empty(store->ingestPath()));
  }
}

TEST_F(ImportOperationTest, DownloadsStopAtTheFreeSpaceReserve) {
  struct statvfs info {};
  ASSERT_EQ(::statvfs(dir.c_str(), &info), 0);
  const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  ASSERT_GT(available, std::uint64_t{64} << 20);
  ScriptBuilder script;
  // Within the ceiling, and endless: only the reserve can stop it.
  auto manifest = endlessLayerImage(script, std::int64_t{60} << 30);
  ScriptedServer server(script.json(), false);
  TransferLimits limits;
  limits.freeSpaceReserve = available - (std::uint64_t{32} << 20);
  try {
    run(server, manifest, createPlatformMatcher(std::nullopt), limits);
    ADD_FAILURE() << "imported";
  } catch (const BoxhavenError& e) {
    EXPECT_NE(
        e.message().find("not enough free space to download blob sha256:" + std::string(64, 'e')),
        std::string::npos)
        << e.message();
  }
  EXPECT_TRUE(fs::is_empty(store->ingestPath()));
  EXPECT_TRUE(fs::is_empty(store->blobPath()));
}

TEST_F(ImportOperationTest, SingleManifestOfAnotherPlatformIsUnsupported) {
  ScriptBuilder script;
  auto manifest = script.image("riscv64", "x");
  ScriptedServer server(script.json(), false);
  try {
    run(server, manifest, createPlatformMatcher(Platform("amd64", "linux")));
    ADD_FAILURE();
  } catch (const BoxhavenError& e) {
    EXPECT_TRUE(e.isCode(BoxhavenError::Code::unsupported));
    EXPECT_EQ(e.message(), "image r does not support required platforms");
  }
  Descriptor layer = script.blob("plain", MediaTypes::imageLayer);
  ScriptedServer server2(script.json(), false);
  try {
    run(server2, layer, createPlatformMatcher(std::nullopt));
    ADD_FAILURE();
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(e.message(), "failed to create index for descriptor " + layer.digest +
                               ", media type " + std::string(MediaTypes::imageLayer));
  }
}

}  // namespace
}  // namespace boxhaven::oci

namespace boxhaven::oci {
namespace {

// A content source that serves generated blobs and records how many downloads overlap.
class CountingClient : public ContentClient {
 public:
  std::map<std::string, std::string> blobs;  // digest -> bytes
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  std::atomic<int> fetches{0};

  std::string fetchData(const std::string&, const Descriptor& d) override {
    Scope scope(*this);
    return blobs.at(d.digest);
  }
  WriteResult fetchBlob(const std::string&, const Descriptor& d, const fs::path& file,
                        const ProgressHandler& progress) override {
    Scope scope(*this);
    const auto& bytes = blobs.at(d.digest);
    std::ofstream(file, std::ios::binary) << bytes;
    if (progress)
      progress({{ProgressEvent::Kind::addSize, static_cast<std::int64_t>(bytes.size())}});
    return {static_cast<std::int64_t>(bytes.size()), SHA256Hasher::hash(bytes)};
  }

 private:
  struct Scope {
    explicit Scope(CountingClient& c) : c(c) {
      ++c.fetches;
      int now = ++c.active;
      int seen = c.peak.load();
      while (now > seen && !c.peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ~Scope() { --c.active; }
    CountingClient& c;
  };
};

TEST(ImportConcurrencyTest, AtMostTheConfiguredDownloadsRunAtOnce) {
  auto dir = fs::temp_directory_path() / ("boxhaven-concurrency-" + newUUID());
  auto store = std::make_shared<LocalContentStore>(dir);
  CountingClient client;
  auto add = [&](const std::string& bytes, std::string_view type) {
    Descriptor d{std::string(type),
                 SHA256Hasher::hash(bytes).digestString(),
                 static_cast<std::int64_t>(bytes.size()),
                 {},
                 {},
                 {},
                 {}};
    client.blobs[d.digest] = bytes;
    return d;
  };
  Manifest manifest;
  Image config;
  config.architecture = "amd64";
  config.os = "linux";
  manifest.config = add(encodeJSON(config), MediaTypes::imageConfig);
  for (int i = 0; i < 10; ++i) {
    std::string bytes = std::to_string(i) + (i % 2 ? std::string(2 * 1024 * 1024, 'x') : "small");
    manifest.layers.push_back(add(bytes, MediaTypes::imageLayerGzip));
  }
  auto root = add(encodeJSON(manifest), MediaTypes::imageManifest);

  std::atomic<std::int64_t> reportedBytes{0}, totalBytes{0};
  auto progress = [&](const std::vector<ProgressEvent>& events) {
    for (const auto& e : events) {
      if (e.kind == ProgressEvent::Kind::addSize) reportedBytes += e.value;
      if (e.kind == ProgressEvent::Kind::addTotalSize) totalBytes += e.value;
    }
  };
  auto session = store->newIngestSession();
  ImportOperation op("r", store, client, session.ingestDir, progress, 3);
  auto index = op.importImage(root, createPlatformMatcher(std::nullopt));
  store->completeIngestSession(session.id);
  EXPECT_EQ(client.peak.load(), 3);
  EXPECT_EQ(client.fetches.load(), 12);
  EXPECT_EQ(reportedBytes.load(), totalBytes.load());
  EXPECT_TRUE(store->get(index.digest));
  fs::remove_all(dir);
}

// A pids cgroup of our own (v1 or v2), removed at the end; empty path when there is none.
class PidsCgroup {
 public:
  PidsCgroup() {
    const std::string name = "corvex-fetch-threads-" + std::to_string(::getpid());
    for (const fs::path& base : {fs::path("/sys/fs/cgroup/pids"), fs::path("/sys/fs/cgroup")}) {
      std::error_code ec;
      if (!fs::exists(base / "cgroup.procs", ec)) continue;
      if (base == "/sys/fs/cgroup") {
        std::ifstream controllers(base / "cgroup.subtree_control");
        std::string text((std::istreambuf_iterator<char>(controllers)), {});
        if (text.find("pids") == std::string::npos) continue;
      }
      if (fs::create_directory(base / name, ec) && fs::exists(base / name / "pids.max", ec)) {
        path_ = base / name;
        return;
      }
      fs::remove(base / name, ec);
    }
  }
  ~PidsCgroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Exit codes of the child that runs the import under the thread limit.
enum ChildResult { kThreadErrorReported = 10, kImported = 11, kOtherError = 12, kSetupFailed = 13 };

TEST(ImportThreadLimitTest, AThreadThatCannotStartFailsOnlyThatImport) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a pids cgroup";
  PidsCgroup cgroup;
  if (cgroup.path().empty()) GTEST_SKIP() << "no pids cgroup controller on this host";
  auto dir = fs::temp_directory_path() / ("boxhaven-threads-" + newUUID());
  auto store = std::make_shared<LocalContentStore>(dir);
  CountingClient client;
  auto add = [&](const std::string& bytes, std::string_view type) {
    Descriptor d{std::string(type),
                 SHA256Hasher::hash(bytes).digestString(),
                 static_cast<std::int64_t>(bytes.size()),
                 {},
                 {},
                 {},
                 {}};
    client.blobs[d.digest] = bytes;
    return d;
  };
  Manifest manifest;
  Image config;
  config.architecture = "amd64";
  config.os = "linux";
  manifest.config = add(encodeJSON(config), MediaTypes::imageConfig);
  for (int i = 0; i < 8; ++i) manifest.layers.push_back(add("layer " + std::to_string(i), "x"));
  auto root = add(encodeJSON(manifest), MediaTypes::imageManifest);
  auto session = store->newIngestSession();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Alone in the group, with room for one more task: the second download thread cannot start.
    auto write = [&](const char* file, const std::string& text) {
      std::ofstream out(cgroup.path() / file);
      out << text;
      out.flush();
      return out.good();
    };
    if (!write("pids.max", "2") || !write("cgroup.procs", std::to_string(::getpid()))) {
      ::_exit(kSetupFailed);
    }
    try {
      ImportOperation op("r", store, client, session.ingestDir, nullptr, 4);
      op.importImage(root, createPlatformMatcher(std::nullopt));
      ::_exit(kImported);
    } catch (const std::system_error& e) {
      ::_exit(e.code() == std::errc::resource_unavailable_try_again ? kThreadErrorReported
                                                                    : kOtherError);
    } catch (...) {
      ::_exit(kOtherError);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  store->cancelIngestSession(session.id);
  fs::remove_all(dir);
  ASSERT_FALSE(WIFSIGNALED(status))
      << "the import ended the process with signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kThreadErrorReported);
}

}  // namespace
}  // namespace boxhaven::oci
