// ensure_kernel end to end against a local HTTP server and file URLs.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "tests/e2e/HelperProcess.h"
#include "tests/e2e/LocalHttpServer.h"

namespace corvex::e2e {
namespace {

using nlohmann::json;

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Everything in the kernel's folder; a failure must leave nothing there.
std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class KernelTest : public ::testing::Test {
 protected:
  KernelTest() {
    std::mt19937 random(42);
    kernelBytes.resize(3 << 20);
    for (char& c : kernelBytes) c = static_cast<char>(random());
    digest = sha256Hex(kernelBytes);
    server.route("/vmlinux", {200, kernelBytes});
    server.route("/broken", {500, "oops"});
  }

  json ensure(const std::string& url, const std::string& sha256) {
    return session.helper.call(
        {{"id", ++lastId}, {"op", "ensure_kernel"}, {"url", url}, {"sha256", sha256}});
  }

  void expectKernelInPlace() {
    EXPECT_EQ(readFile(session.kernel), kernelBytes);
    struct stat info {};
    ASSERT_EQ(::stat(session.kernel.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(folderEntries(session.kernel.parent_path()), std::vector<std::string>{"vmlinux"});
    EXPECT_EQ(session.helper.call({{"id", ++lastId}, {"op", "probe"}})["kernel"], true);
  }

  void expectNothingLeft() {
    EXPECT_EQ(folderEntries(session.kernel.parent_path()), std::vector<std::string>{});
    EXPECT_EQ(session.helper.call({{"id", ++lastId}, {"op", "probe"}})["kernel"], false);
  }

  std::string kernelBytes;
  std::string digest;
  LocalHttpServer server;
  HelperSession session;
  int lastId = 0;
};

TEST_F(KernelTest, DownloadsOncePinnedWithMode0755) {
  EXPECT_EQ(session.helper.call({{"id", ++lastId}, {"op", "probe"}})["kernel"], false);
  const json reply = ensure(server.url("/vmlinux"), digest);
  EXPECT_EQ(reply, json({{"id", lastId}, {"ok", true}}));
  expectKernelInPlace();
  // Present now: no download, and "url"/"sha256" are not even read.
  const int before = server.requestCount();
  const json again = session.helper.call({{"id", ++lastId}, {"op", "ensure_kernel"}});
  EXPECT_EQ(again, json({{"id", lastId}, {"ok", true}}));
  EXPECT_EQ(ensure(server.url("/vmlinux"), std::string(64, '0'))["ok"], true);
  EXPECT_EQ(server.requestCount(), before);
}

TEST_F(KernelTest, UpperCasePinMatches) {
  EXPECT_EQ(ensure(server.url("/vmlinux"), upper(digest))["ok"], true);
  expectKernelInPlace();
}

TEST_F(KernelTest, FileURLHasNoStatusToCheck) {
  const auto source = session.dir.path() / "source-vmlinux";
  std::ofstream(source, std::ios::binary) << kernelBytes;
  EXPECT_EQ(ensure("file://" + source.string(), digest)["ok"], true);
  expectKernelInPlace();
}

TEST_F(KernelTest, FailuresLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string url;
    std::string sha256;
    std::string error;  // empty: any transport error text
  };
  const std::string wrong = "ABCDEF" + std::string(58, '0');
  // A port that nobody listens on any more.
  const std::string refused = LocalHttpServer().url("/vmlinux");
  const std::vector<Case> cases = {
      {"404", server.url("/missing"), digest,
       "kernel download: HTTP 404 from " + server.url("/missing")},
      {"500", server.url("/broken"), digest,
       "kernel download: HTTP 500 from " + server.url("/broken")},
      {"digest mismatch", server.url("/vmlinux"), wrong,
       "kernel digest " + digest + " is not the pinned abcdef" + std::string(58, '0')},
      {"missing file URL", "file://" + (session.dir.path() / "absent").string(), digest, ""},
      {"unsupported scheme", "gopher://127.0.0.1/x", digest, ""},
      {"connection refused", "", digest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.url.empty() ? refused : c.url;
    const json reply = ensure(url, c.sha256);
    EXPECT_EQ(reply["ok"], false);
    if (!c.error.empty()) {
      EXPECT_EQ(reply["error"], c.error);
    } else {
      EXPECT_FALSE(reply["error"].get<std::string>().empty());
    }
    expectNothingLeft();
  }
}

TEST_F(KernelTest, RedirectsAreFollowedToHttpOnly) {
  server.route("/moved", {302, "", {}, "Location: /vmlinux\r\n"});
  EXPECT_EQ(ensure(server.url("/moved"), digest)["ok"], true);
  expectKernelInPlace();

  // A server must not be able to point the download at a local file.
  std::filesystem::remove(session.kernel);
  const auto local = session.dir.path() / "local-vmlinux";
  std::ofstream(local, std::ios::binary) << kernelBytes;
  server.route("/to-file", {302, "", {}, "Location: file://" + local.string() + "\r\n"});
  const json reply = ensure(server.url("/to-file"), digest);
  EXPECT_EQ(reply["ok"], false) << reply.dump();
  expectNothingLeft();
}

TEST_F(KernelTest, FieldsAreCheckedOnlyWhileTheKernelIsMissing) {
  struct Case {
    json request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"op", "ensure_kernel"}, {"sha256", digest}}, "ensure_kernel needs url"},
      {{{"op", "ensure_kernel"}, {"url", ""}, {"sha256", digest}}, "ensure_kernel needs url"},
      {{{"op", "ensure_kernel"}, {"url", server.url("/vmlinux")}}, "ensure_kernel needs sha256"},
      {{{"op", "ensure_kernel"}, {"url", server.url("/vmlinux")}, {"sha256", 5}},
       "ensure_kernel needs sha256"},
      {{{"op", "ensure_kernel"}, {"url", "vmlinux"}, {"sha256", digest}}, "bad kernel url vmlinux"},
      {{{"op", "ensure_kernel"}, {"url", "http://exa mple/k"}, {"sha256", digest}},
       "bad kernel url http://exa mple/k"},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.request.dump());
    c.request["id"] = ++lastId;
    const json reply = session.helper.call(c.request);
    EXPECT_EQ(reply, json({{"id", lastId}, {"ok", false}, {"error", c.error}}));
  }
  EXPECT_EQ(server.requestCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(session.kernel));
}

TEST_F(KernelTest, OverlappingRequestsBothSucceedWithOneWholeFile) {
  session.helper.send(
      {{"id", 1}, {"op", "ensure_kernel"}, {"url", server.url("/vmlinux")}, {"sha256", digest}});
  session.helper.send(
      {{"id", 2}, {"op", "ensure_kernel"}, {"url", server.url("/vmlinux")}, {"sha256", digest}});
  EXPECT_EQ(session.helper.readJson(std::chrono::seconds(30))["ok"], true);
  EXPECT_EQ(session.helper.readJson(std::chrono::seconds(30))["ok"], true);
  lastId = 2;
  expectKernelInPlace();
}

}  // namespace
}  // namespace corvex::e2e
