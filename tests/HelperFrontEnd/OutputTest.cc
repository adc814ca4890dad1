#include "app/helpers/sandbox-macos/Output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace corvex
