// A daemon that stops reading the helper's stdout: the helper's threads stay few, and end of
// input still ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/HelperProcess.h"

namespace corvex::e2e {
namespace {

// The "Threads:" figure of a process, or 0 once it is gone.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

TEST(BackpressureTest, AReaderThatStopsCostsFewThreadsAndEndOfInputStillExits) {
  HelperSession session;
  // Nothing below reads the helper's stdout; its pipe is full after a few hundred replies.
  constexpr int kProbes = 3000;
  int most = 0;
  std::string batch;
  for (int id = 1; id <= kProbes; ++id) {
    batch += R"({"id":)" + std::to_string(id) + R"(,"op":"probe"})" + "\n";
    if (id % 100 == 0) {
      session.helper.write(batch);
      batch.clear();
      most = std::max(most, threadsOf(session.helper.pid()));
    }
  }
  // Requests that need a thread of their own, while the replies pile up.
  for (int id = kProbes + 1; id <= kProbes + 300; ++id) {
    session.helper.writeLine(R"({"id":)" + std::to_string(id) +
                             R"(,"op":"ensure_kernel","url":"bad","sha256":"0"})");
  }
  // Give the helper time to read them all and start whatever threads it would start.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    most = std::max(most, threadsOf(session.helper.pid()));
  }
  session.helper.closeStdin();
  const auto started = std::chrono::steady_clock::now();
  const std::optional<int> status = session.helper.waitExit(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << "the helper did not exit after end of input";
  // Five seconds of grace for a reader that takes no bytes, and the rest to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_LT(most, 50) << "threads grew with the requests the reader never took";
}

}  // namespace
}  // namespace corvex::e2e
