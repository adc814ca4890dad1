#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BoxhavenError/BoxhavenError.h"
#include "BoxhavenExtras/AsyncLock.h"
#include "BoxhavenExtras/AsyncMutex.h"
#include "BoxhavenExtras/Timeout.h"

namespace boxhaven {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `condition` until it holds; fails the test after a generous limit instead of hanging.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A thread-safe list of the order in which things happened.
class Order {
 public:
  void add(int value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
  }
  std::vector<int> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> values_;
};

TEST(AsyncLockTest, MutualExclusionUnderContention) {
  AsyncLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long counter = 0;  // deliberately unsynchronised apart from the lock
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          lock.withLock([&](const AsyncLock::Context&) {
            if (inside.fetch_add(1) != 0) ++overlaps;
            ++counter;
            if (i % 100 == 0) std::this_thread::yield();
            inside.fetch_sub(1);
          });
        }
      });
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, 8 * 2000);
  EXPECT_EQ(lock.waiterCount(), 0u);
}

TEST(AsyncLockTest, WaitersAcquireInArrivalOrderAndTheReleaserCannotBargeIn) {
  AsyncLock lock;
  Order order;
  lock.lock();
  std::vector<std::jthread> waiters;
  constexpr int kWaiters = 6;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] { lock.withLock([&] { order.add(i); }); });
    // Start the next waiter only once this one is queued, so arrival order is known.
    ASSERT_TRUE(eventually([&] { return lock.waiterCount() == static_cast<std::size_t>(i + 1); }));
  }
  // The holder releases and immediately asks again: it must queue behind every waiter.
  lock.unlock();
  lock.withLock([&] { order.add(kWaiters); });
  waiters.clear();
  EXPECT_EQ(order.values(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(AsyncLockTest, CancelledWaiterLeavesTheQueueWithoutRunning) {
  AsyncLock lock;
  Order order;
  lock.lock();
  std::stop_source cancelB;
  std::atomic<bool> bCancelled{false};
  std::jthread a([&] { lock.withLock([&] { order.add(1); }); });
  ASSERT_TRUE(eventually([&] { return lock.waiterCount() == 1; }));
  std::jthread b([&] {
    try {
      lock.withLock(cancelB.get_token(), [&] { order.add(2); });
    } catch (const BoxhavenError& e) {
      bCancelled = e.isCode(BoxhavenError::Code::cancelled);
    }
  });
  ASSERT_TRUE(eventually([&] { return lock.waiterCount() == 2; }));
  std::jthread c([&] { lock.withLock([&] { order.add(3); }); });
  ASSERT_TRUE(eventually([&] { return lock.waiterCount() == 3; }));

  cancelB.request_stop();
  ASSERT_TRUE(eventually([&] { return bCancelled.load(); }));
  EXPECT_EQ(lock.waiterCount(), 2u);
  EXPECT_TRUE(order.values().empty());  // the holder still has it

  lock.unlock();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(order.values(), (std::vector<int>{1, 3}));
  // Nothing leaked: the lock is free again.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(lock.withLock(stopped.get_token(), [] { return 42; }), 42);
}

TEST(AsyncLockTest, ThrowingBodyReleasesTheLockAndPropagates) {
  AsyncLock lock;
  EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("body failed"); }),
               std::runtime_error);
  std::atomic<bool> ran{false};
  std::jthread other([&] { lock.withLock([&] { ran = true; }); });
  other.join();
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(lock.withLock([](const AsyncLock::Context&) { return std::string("ok"); }), "ok");
}

TEST(AsyncLockTest, LogsEachStepWithTheCallersMetadata) {
  struct Entry {
    Logger::Level level;
    std::string message;
    Logger::Metadata metadata;
  };
  std::vector<Entry> entries;
  auto sink = [&](Logger::Level level, std::string_view message, const Logger::Metadata& md) {
    entries.push_back({level, std::string(message), md});
  };
  const Logger::Metadata metadata = {{"operation", "start"}};

  AsyncLock logged(std::make_shared<SinkLogger>(Logger::Level::debug, sink));
  EXPECT_THROW(logged.withLock(
                   {}, [] { throw std::runtime_error("x"); }, metadata),
               std::runtime_error);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "acquiring lock");
  EXPECT_EQ(entries[1].message, "holding lock");
  EXPECT_EQ(entries[2].message, "releasing lock");
  for (const auto& e : entries) {
    EXPECT_EQ(e.level, Logger::Level::debug);
    EXPECT_EQ(e.metadata, metadata);
  }

  entries.clear();
  AsyncLock quiet(std::make_shared<SinkLogger>(Logger::Level::info, sink));
  quiet.withLock(
      {}, [] {}, metadata);
  EXPECT_TRUE(entries.empty());
}

TEST(AsyncMutexTest, GuardsTheValueAndReturnsResults) {
  AsyncMutex<std::vector<int>> guarded;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i)
          guarded.withLock([&](std::vector<int>& v) { v.push_back(t); });
      });
    }
  }
  EXPECT_EQ(guarded.withLock([](std::vector<int>& v) { return v.size(); }), 3000u);

  // A throwing body leaves its partial change in place but releases the lock.
  EXPECT_THROW(guarded.withLock([](std::vector<int>& v) -> int {
    v.clear();
    throw std::logic_error("stop");
  }),
               std::logic_error);
  EXPECT_EQ(guarded.withLock([](std::vector<int>& v) { return v.size(); }), 0u);

  // Returning a reference hands back a copy, not a way into the guarded value.
  AsyncMutex<int> number(5);
  static_assert(std::is_same_v<decltype(number.withLock([](int& n) -> int& { return n; })), int>);
  EXPECT_EQ(number.withLock([](int& n) -> int& { return n; }), 5);
}

TEST(AsyncMutexTest, CancelledWaitDoesNotTouchTheValue) {
  AsyncMutex<int> number(1);
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  std::atomic<bool> holding{false};
  std::jthread holder([&] {
    number.withLock([&](int& n) {
      holding = true;
      std::unique_lock lock(gate);
      opened.wait(lock, [&] { return open; });
      n += 1;
    });
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  std::stop_source cancel;
  std::jthread waiter([&] {
    EXPECT_THROW(number.withLock(cancel.get_token(), [](int& n) { n = 100; }), BoxhavenError);
  });
  // Queued or not yet, a stopped waiter must give up without touching the value.
  std::this_thread::sleep_for(50ms);
  cancel.request_stop();
  waiter.join();
  {
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  holder.join();
  EXPECT_EQ(number.withLock([](int& n) { return n; }), 2);
}

// Waits for `limit` or until stop is requested; returns whether stop was seen.
bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds limit) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested();
}

TEST(TimeoutTest, ExpiryStopsTheOperationAndThrowsCancellation) {
  std::atomic<bool> sawStop{false};
  const auto start = Clock::now();
  try {
    Timeout::run(1u, [&](std::stop_token stop) {
      sawStop = sleepUnlessStopped(stop, 5000ms);
      return 7;
    });
    ADD_FAILURE() << "no timeout";
  } catch (const BoxhavenError& e) {
    EXPECT_TRUE(e.isCode(BoxhavenError::Code::cancelled)) << e.what();
    EXPECT_EQ(e.message(), "timed out after 1s");
    EXPECT_FALSE(e.cause());
  }
  const auto elapsed = Clock::now() - start;
  EXPECT_TRUE(sawStop.load());
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 4500ms);  // well before the operation's own 5 seconds
}

TEST(TimeoutTest, FinishingInTimeReturnsTheResult) {
  std::atomic<bool> sawStop{true};
  auto result = Timeout::run(std::chrono::seconds(30), [&](std::stop_token stop) {
    sawStop = stop.stop_requested();
    return std::string("done");
  });
  EXPECT_EQ(result, "done");
  EXPECT_FALSE(sawStop.load());

  int calls = 0;
  Timeout::run(30u, [&](std::stop_token) { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(TimeoutTest, OperationErrorInTimePropagatesUnchanged) {
  try {
    Timeout::run(30u, [](std::stop_token) -> int {
      throw BoxhavenError(BoxhavenError::Code::notFound, "no such thing");
    });
    ADD_FAILURE();
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(e, BoxhavenError(BoxhavenError::Code::notFound, "no such thing"));
  }
}

TEST(TimeoutTest, LateResultIsDroppedAndLateErrorBecomesTheCause) {
  // The operation ignores its token and finishes after the deadline: the timer finished first.
  try {
    Timeout::run(200ms, [](std::stop_token) {
      std::this_thread::sleep_for(600ms);
      return 1;
    });
    ADD_FAILURE();
  } catch (const BoxhavenError& e) {
    EXPECT_TRUE(e.isCode(BoxhavenError::Code::cancelled));
    EXPECT_EQ(e.message(), "timed out after 200ms");
  }
  try {
    Timeout::run(200ms, [](std::stop_token stop) {
      sleepUnlessStopped(stop, 10000ms);
      throw std::runtime_error("interrupted read");
    });
    ADD_FAILURE();
  } catch (const BoxhavenError& e) {
    EXPECT_TRUE(e.isCode(BoxhavenError::Code::cancelled));
    EXPECT_EQ(e.description(),
              "cancelled: \"timed out after 200ms\" (cause: \"interrupted read\")");
  }
}

TEST(TimeoutTest, CallersStopReachesTheOperation) {
  std::stop_source caller;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    caller.request_stop();
  });
  const auto start = Clock::now();
  auto outcome = Timeout::run(
      60u,
      [](std::stop_token stop) {
        return sleepUnlessStopped(stop, 20000ms) ? std::string("stopped") : std::string("slept");
      },
      caller.get_token());
  EXPECT_EQ(outcome, "stopped");
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace boxhaven
