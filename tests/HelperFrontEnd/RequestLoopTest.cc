// The request loop's threads: a bounded number of them, and quick requests never behind them.
#include "app/helpers/sandbox-macos/RequestLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/fixtures/ScriptedServer.h"

namespace corvex {
namespace {

using corvex::testing::ScriptedServer;
using namespace std::chrono_literals;

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

class RequestLoopTest : public ::testing::Test {
 protected:
  RequestLoopTest() {
    char pattern[] = "/tmp/corvex-loop-test-XXXXXX";
    dir = ::mkdtemp(pattern);
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    out = std::make_unique<Output>(fds[1]);
  }
  ~RequestLoopTest() override {
    out.reset();
    ::close(fds[0]);
    ::close(fds[1]);
    std::filesystem::remove_all(dir);
  }

  // The next line's "id", or -1 when none comes within `timeout`.
  std::int64_t nextId(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const std::size_t feed = buffer.find('\n');
      if (feed != std::string::npos) {
        const auto line = nlohmann::json::parse(buffer.substr(0, feed));
        buffer.erase(0, feed + 1);
        lines.push_back(line);
        return line.value("id", std::int64_t{-1});
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
      char chunk[4096];
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) return -1;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path dir;
  int fds[2];
  std::unique_ptr<Output> out;
  std::string buffer;
  std::vector<nlohmann::json> lines;
};

TEST_F(RequestLoopTest, LongRequestsShareABoundedPoolAndQuickOnesNeverWait) {
  // Kernel downloads from a server that never answers run until the stall limit ends them.
  ScriptedServer server(
      R"({"routes":[{"method":"GET","path":"/k","responses":[{"stall_headers":true}]}]})", false);
  Settings settings;
  settings.kernel.stallTimeout = 2s;
  Helper helper(
      dir / "root", dir / "kernel" / "vmlinux", "initfs", *out, [](int) {}, settings);
  constexpr std::size_t kThreads = 2;
  RequestLoop loop(helper, *out, RequestLoop::Dispatch::concurrent, kThreads);
  const std::size_t before = threadsOfThisProcess();

  const std::string url = "http://" + server.host() + "/k";
  for (int id : {1, 2, 3}) {
    loop.serveLine(R"({"id":)" + std::to_string(id) + R"(,"op":"ensure_kernel","url":")" + url +
                   R"(","sha256":")" + std::string(64, '0') + R"("})");
  }
  EXPECT_EQ(loop.runningThreads(), kThreads);
  loop.serveLine(R"({"id":4,"op":"probe"})");
  loop.serveLine(R"({"id":5,"op":"kill","target":99})");
  loop.serveLine(R"({"id":6,"op":"image_cached","image":"x:y"})");
  loop.serveLine(R"({"id":7})");
  loop.serveLine(R"({"op":"probe"})");
  // Request threads, the writer of queued lines, and the kill's own thread (a kill waits on the
  // guest agent, so it never takes a pool thread nor the reading thread).
  EXPECT_LE(threadsOfThisProcess(), before + kThreads + 2);

  // The quick ones come first, long before any download gives up.
  std::vector<std::int64_t> quick;
  for (int i = 0; i < 5; ++i) quick.push_back(nextId(1500ms));
  std::sort(quick.begin(), quick.end());
  EXPECT_EQ(quick, (std::vector<std::int64_t>{-1, 4, 5, 6, 7}));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const nlohmann::json& line) { return line.value("error", "") == "request without id"; }),
            1);
  // Then the two running downloads, then the one that waited for a thread.
  std::vector<std::int64_t> running = {nextId(10s), nextId(10s)};
  std::sort(running.begin(), running.end());
  EXPECT_EQ(running, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(nextId(10s), 3);
  EXPECT_EQ(lines.back()["error"], "kernel download: no data for 2 s from " + url);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loop.runningThreads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(loop.runningThreads(), 0u);
}

}  // namespace
}  // namespace corvex
