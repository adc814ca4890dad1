// The byte relay between two sockets and the set that reaps finished relays, on real socket pairs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include "BoxhavenExtras/BidirectionalRelay.h"
#include "BoxhavenExtras/RelaySet.h"

namespace boxhaven {
namespace {

using namespace std::chrono_literals;

struct Pair {
  int fds[2] = {-1, -1};
  Pair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::system_error(errno, std::generic_category());
  }
  ~Pair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Hands one end to a relay, which owns it from then on.
  int give(int i) { return std::exchange(fds[i], -1); }
};

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "send");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string readToEnd(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Both sides send 8 MiB at the same time while reading: a relay that lets one direction wait on
// the other would stall.
TEST(BidirectionalRelayTest, CopiesLargeStreamsBothWaysAtOnceAndPassesEndOfFileOn) {
  Pair left, right;
  BidirectionalRelay relay(left.give(1), right.give(0));
  relay.start();
  const std::string forward = randomBytes(8 << 20, 1);
  const std::string backward = randomBytes(8 << 20, 2);
  std::string gotForward, gotBackward;
  std::thread a([&] {
    writeAll(left.fds[0], forward);
    ::shutdown(left.fds[0], SHUT_WR);
  });
  std::thread b([&] {
    writeAll(right.fds[1], backward);
    ::shutdown(right.fds[1], SHUT_WR);
  });
  std::thread c([&] { gotBackward = readToEnd(left.fds[0]); });
  gotForward = readToEnd(right.fds[1]);
  a.join();
  b.join();
  c.join();
  relay.waitForCompletion();
  EXPECT_TRUE(gotForward == forward);
  EXPECT_TRUE(gotBackward == backward);
  EXPECT_EQ(relay.bytesForward(), forward.size());
  EXPECT_EQ(relay.bytesBackward(), backward.size());
}

// A request, its end of file, then the answer in the other direction: the half-closed
// connection stays open for the reply.
TEST(BidirectionalRelayTest, HalfCloseKeepsTheOtherDirectionOpen) {
  Pair left, right;
  BidirectionalRelay relay(left.give(1), right.give(0));
  bool completed = false;
  relay.start([&] { completed = true; });
  writeAll(left.fds[0], "request");
  ::shutdown(left.fds[0], SHUT_WR);
  EXPECT_EQ(readToEnd(right.fds[1]), "request");
  writeAll(right.fds[1], "reply");
  ::close(right.give(1));
  EXPECT_EQ(readToEnd(left.fds[0]), "reply");
  relay.waitForCompletion();
  EXPECT_TRUE(completed);
}

// One side goes away entirely while the other keeps writing: the relay ends instead of spinning
// or blocking, and the writer sees its peer gone.
TEST(BidirectionalRelayTest, EndsWhenOneSideCloses) {
  Pair left, right;
  BidirectionalRelay relay(left.give(1), right.give(0));
  relay.start();
  ::close(right.give(1));
  const std::string data = randomBytes(4 << 20, 3);
  try {
    writeAll(left.fds[0], data);
  } catch (const std::system_error& e) {
    EXPECT_TRUE(e.code().value() == EPIPE || e.code().value() == ECONNRESET) << e.what();
  }
  EXPECT_EQ(readToEnd(left.fds[0]), "");
  relay.waitForCompletion();
}

TEST(BidirectionalRelayTest, StopEndsAnIdleRelayAndItsThread) {
  const std::size_t before = threadCount();
  Pair left, right;
  auto relay = std::make_unique<BidirectionalRelay>(left.give(1), right.give(0));
  relay->start();
  EXPECT_EQ(threadCount(), before + 1);
  relay->stop();
  EXPECT_EQ(threadCount(), before);
  EXPECT_EQ(readToEnd(left.fds[0]), "");  // its sockets are closed
  EXPECT_EQ(readToEnd(right.fds[1]), "");
  relay->waitForCompletion();
}

TEST(RelaySetTest, ReapsFinishedRelaysAndStopAllEndsTheRest) {
  const std::size_t before = threadCount();
  RelaySet set;
  std::vector<std::unique_ptr<Pair>> lefts, rights;
  for (int i = 0; i < 20; ++i) {
    lefts.push_back(std::make_unique<Pair>());
    rights.push_back(std::make_unique<Pair>());
    set.add("relay-" + std::to_string(i), lefts.back()->give(1), rights.back()->give(0));
  }
  EXPECT_EQ(set.size(), 20u);
  EXPECT_THROW(set.add("relay-0", -1, -1), std::system_error);
  // Half of them finish: both outer ends close.
  for (int i = 0; i < 10; ++i) {
    ::close(lefts[i]->give(0));
    ::close(rights[i]->give(1));
  }
  EXPECT_TRUE(eventually([&] { return set.size() == 10; }));
  EXPECT_TRUE(eventually([&] { return threadCount() == before + 11; }));  // 10 relays and the reaper
  set.stopAll();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(threadCount(), before);
  for (int i = 10; i < 20; ++i) EXPECT_EQ(readToEnd(lefts[i]->fds[0]), "");
  Pair late;
  try {
    set.add("late", late.give(0), late.give(1));
    ADD_FAILURE() << "add after stopAll succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ECANCELED);
  }
}

}  // namespace
}  // namespace boxhaven
