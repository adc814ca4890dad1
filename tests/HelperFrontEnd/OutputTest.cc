#include "app/helpers/sandbox-macos/Output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace corvex {
namespace {

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  int readEnd() const { return fds_[0]; }
  void closeWriteEnd() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  std::string readAll() {
    std::string all;
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(fds_[0], chunk, sizeof chunk)) > 0)
      all.append(chunk, static_cast<std::size_t>(n));
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(OutputTest, ReplyAndFailLines) {
  Pipe pipe;
  Output out(pipe.writeEnd());
  out.reply(12, {{"cached", JSON(true)}, {"id", JSON("spoofed")}, {"ok", JSON(false)}});
  out.fail(-3, "no sandbox x");
  out.failWithoutId("request without id");
  out.writeLine(JSON(JSON::Object{{"bad", JSON(std::nan(""))}}));  // dropped silently
  out.reply(4);
  pipe.closeWriteEnd();
  EXPECT_EQ(pipe.readAll(),
            "{\"cached\":true,\"id\":12,\"ok\":true}\n"
            "{\"error\":\"no sandbox x\",\"id\":-3,\"ok\":false}\n"
            "{\"error\":\"request without id\",\"ok\":false}\n"
            "{\"id\":4,\"ok\":true}\n");
}

TEST(OutputTest, LinesFromManyThreadsStayWhole) {
  Pipe pipe;
  Output out(pipe.writeEnd());
  std::string collected;
  std::thread reader([&] { collected = pipe.readAll(); });
  std::vector<std::thread> writers;
  constexpr int kThreads = 8, kLines = 200;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Lines longer than the pipe buffer, so writes are partial and would interleave unlocked.
      const std::string payload(100000 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) out.fail(t, payload);
    });
  }
  for (auto& writer : writers) writer.join();
  pipe.closeWriteEnd();
  reader.join();
  std::size_t lines = 0, start = 0;
  while (start < collected.size()) {
    const std::size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const JSON line = JSON::parse(std::string_view(collected).substr(start, end - start));
    const int id = static_cast<int>(*line.find("id")->numberValue());
    EXPECT_EQ(*line.find("error")->stringValue(),
              std::string(100000 + id, static_cast<char>('a' + id)));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, std::size_t{kThreads * kLines});
}

TEST(OutputTest, FailedWriteCallsTheHandlerOnce) {
  Pipe pipe;
  Output out(pipe.writeEnd());
  int calls = 0;
  std::string what;
  out.setFailureHandler([&](const std::system_error& e) {
    ++calls;
    what = e.what();
  });
  pipe.closeWriteEnd();  // writes now fail with EBADF
  out.reply(1);
  out.reply(2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(what, "write(stdout): Bad file descriptor");
}

TEST(OutputTest, QueuedLinesNeverWaitAndClosingGivesUpOnAStalledReader) {
  Pipe pipe;  // never read: it fills after 64 KiB
  Output out(pipe.writeEnd());
  const std::string payload(1000, 'q');
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) out.fail(i, payload, Output::Delivery::queue);
  // A megabyte queued behind a full pipe, and the caller never waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  std::thread waiting([&] { out.fail(-1, payload); });  // waits: the reader takes nothing
  out.close(std::chrono::milliseconds(300));
  waiting.join();
  out.drain();
  out.reply(7);  // dropped at once now
  // Whatever got out is whole lines, and all of them from the start of the queue.
  std::string head(64 * 1024, '\0');
  const ssize_t n = ::read(pipe.readEnd(), head.data(), head.size());
  ASSERT_GT(n, 0);
  head.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(head.substr(0, 9), R"({"error":)");
}

}  // namespace
}  // namespace corvex
