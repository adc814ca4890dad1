// The time syncer against a real gRPC server standing in for the agent.
#include "Boxhaven/Machines/TimeSyncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../Agent/RecordingAgent.h"

namespace boxhaven {
namespace {
using namespace std::chrono_literals;

std::size_t setTimeCalls(const testing::RecordingAgent& agent) {
  const auto methods = agent.methods();
  return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), "SetTime"));
}

template <typename Predicate>
bool eventually(Predicate predicate) {
  for (int i = 0; i < 400; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

TEST(TimeSyncerTest, SendsTheClockEachIntervalExceptWhilePaused) {
  testing::RecordingAgent agent;
  auto client = std::make_shared<Vevader>(agent.takeClientFd());
  TimeSyncer syncer;
  syncer.close();  // never started: nothing happens
  syncer.start(client, 10ms);
  syncer.start(client, 10ms);  // already running: no second loop
  EXPECT_TRUE(eventually([&] { return setTimeCalls(agent) >= 2; }));

  syncer.pause();
  std::this_thread::sleep_for(100ms);  // a call already under way may still land
  const auto whilePaused = setTimeCalls(agent);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(setTimeCalls(agent), whilePaused) << "no call while paused";

  syncer.resume();
  EXPECT_TRUE(eventually([&] { return setTimeCalls(agent) > whilePaused; }));
  syncer.close();
  const auto closed = setTimeCalls(agent);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(setTimeCalls(agent), closed);
  EXPECT_THROW(client->getenv("PATH"), std::exception) << "close() closed the client";
}

TEST(TimeSyncerTest, AFailedSyncIsLoggedAndTheLoopGoesOn) {
  testing::RecordingAgent agent;
  agent.fail("SetTime", grpc::Status(grpc::StatusCode::INTERNAL, "clock"));
  std::mutex mutex;
  std::vector<std::string> messages;
  auto logger = std::make_shared<SinkLogger>(
      Logger::Level::debug, [&](Logger::Level, std::string_view message, const Logger::Metadata&) {
        std::lock_guard lock(mutex);
        messages.emplace_back(message);
      });
  TimeSyncer syncer(logger);
  syncer.start(std::make_shared<Vevader>(agent.takeClientFd()), 10ms);
  EXPECT_TRUE(eventually([&] { return setTimeCalls(agent) >= 2; })) << "the loop went on";
  syncer.close();
  std::lock_guard lock(mutex);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front().rfind("failed to sync time with guest agent: ", 0), 0u)
      << messages.front();
}

}  // namespace
}  // namespace boxhaven
