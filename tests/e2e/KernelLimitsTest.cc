// ensure_kernel against sources that are not kernels: folders and FIFOs behind file URLs,
// servers that stall, trickle or never end, and a helper that exits mid-download.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/e2e/HelperProcess.h"
#include "tests/fixtures/ScriptedServer.h"

namespace corvex::e2e {
namespace {

using corvex::testing::ScriptedServer;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Everything in the kernel's folder; a failure must leave nothing there.
std::vector<std::string> folderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A helper on fresh folders whose kernel download limits come from `environment`.
struct LimitedHelper {
  explicit LimitedHelper(std::vector<std::string> environment)
      : root(dir.path() / "root"),
        kernel(dir.path() / "kernel" / "vmlinux"),
        helper(HelperProcess::Options{{"--root", root.string(), "--kernel", kernel.string(),
                                       "--initfs", "localhost/initfs:test"},
                                      std::move(environment),
                                      {}}) {}

  json ensure(const std::string& url, const std::string& sha256) {
    return helper.call(
        {{"id", ++lastId}, {"op", "ensure_kernel"}, {"url", url}, {"sha256", sha256}},
        std::chrono::seconds(60));
  }

  TempDir dir;
  fs::path root;
  fs::path kernel;
  HelperProcess helper;
  int lastId = 0;
};

std::string serverScript(const std::string& path, const json& response) {
  return json{
      {"routes",
       json::array({{{"method", "GET"}, {"path", path}, {"responses", json::array({response})}}})}}
      .dump();
}

TEST(KernelLimitsTest, OnlyRegularFilesAreKernels) {
  LimitedHelper session({});
  const fs::path folder = session.dir.path() / "a-folder";
  const fs::path fifo = session.dir.path() / "a-fifo";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = session.dir.path() / "link-to-fifo";
  fs::create_symlink(fifo, link);
  for (const fs::path& source : {folder, fifo, link, fs::path("/dev/null")}) {
    SCOPED_TRACE(source);
    // Pinned to the digest of no bytes, which is what reading any of them would give.
    const std::string url = "file://" + source.string();
    const json reply = session.ensure(url, kEmptySha256);
    EXPECT_EQ(reply["error"], "kernel url " + url + " does not name a regular file");
    EXPECT_EQ(folderEntries(session.kernel.parent_path()), std::vector<std::string>{});
  }
  EXPECT_EQ(session.helper.call({{"id", 100}, {"op", "probe"}})["kernel"], false);
}

TEST(KernelLimitsTest, SlowStalledAndEndlessBodiesAreCutOff) {
  struct Case {
    std::string name;
    json response;
    std::vector<std::string> environment;
    std::string error;  // before " from <url>"
  };
  const std::vector<Case> cases = {
      {"trickling 2 bytes a second",
       {{"status", 200}, {"body", std::string(200, 'k')}, {"trickle", json::array({2, 1.0})}},
       {"CORVEX_KERNEL_TIME_LIMIT_SECONDS=3"},
       "kernel download: not finished within 3 s"},
      {"stopping mid-body",
       {{"status", 200}, {"body", std::string(4096, 'k')}, {"stall_after", 1000}},
       {"CORVEX_KERNEL_STALL_SECONDS=1"},
       "kernel download: no data for 1 s"},
      {"never answering",
       {{"stall_headers", true}},
       {"CORVEX_KERNEL_STALL_SECONDS=1"},
       "kernel download: no data for 1 s"},
      {"endless without a length",
       {{"status", 200}, {"body", ""}, {"endless", true}, {"omit_length", true}},
       {"CORVEX_KERNEL_MAX_BYTES=1048576"},
       "kernel download: more than 1048576 bytes"},
      {"declaring more than the cap",
       {{"status", 200},
        {"body", ""},
        {"endless", true},
        {"headers", {{"Content-Length", "1048577"}}}},
       {"CORVEX_KERNEL_MAX_BYTES=1048576"},
       "kernel download: more than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(serverScript("/vmlinux", c.response), false);
    LimitedHelper session(c.environment);
    const std::string url = "http://" + server.host() + "/vmlinux";
    const json reply = session.ensure(url, kEmptySha256);
    EXPECT_EQ(reply["error"], c.error + " from " + url);
    EXPECT_EQ(folderEntries(session.kernel.parent_path()), std::vector<std::string>{});
  }
}

TEST(KernelLimitsTest, ExitRemovesUnfinishedDownloads) {
  // A body that stops after some bytes, with the stall limit far away: the download is still
  // running when the helper is told to go.
  ScriptedServer server(
      serverScript("/vmlinux",
                   {{"status", 200}, {"body", std::string(1 << 20, 'k')}, {"stall_after", 100000}}),
      false);
  for (const std::string way : {"end of input", "shutdown"}) {
    SCOPED_TRACE(way);
    LimitedHelper session({});
    session.helper.send({{"id", 1},
                         {"op", "ensure_kernel"},
                         {"url", "http://" + server.host() + "/vmlinux"},
                         {"sha256", kEmptySha256}});
    // Wait until the temporary file has its first bytes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool started = false;
    while (!started && std::chrono::steady_clock::now() < deadline) {
      for (const auto& name : folderEntries(session.kernel.parent_path())) {
        std::error_code ec;
        if (fs::file_size(session.kernel.parent_path() / name, ec) > 0) started = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(started);
    if (way == "shutdown") {
      session.helper.send({{"id", 2}, {"op", "shutdown"}});
    } else {
      session.helper.closeStdin();
    }
    EXPECT_EQ(session.helper.waitExit(std::chrono::seconds(20)), 0);
    EXPECT_EQ(folderEntries(session.kernel.parent_path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace corvex::e2e
