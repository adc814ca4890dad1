// Hybrid vsock between the host and a machine, both directions.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "Boxhaven/Machines/HybridVsock.h"
#include "BoxhavenError/BoxhavenError.h"
#include "MachineFixture.h"

namespace boxhaven::testing {
namespace {
namespace fs = std::filesystem;

std::string readAll(int fd) {
  std::string data;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    data.append(buffer, static_cast<std::size_t>(got));
  return data;
}

bool isRefused(const std::string& answer) {
  return answer == "error ECONNREFUSED" || answer == "error ENOENT";
}

TEST_F(MachineTest, DialAgentFailsAtOnceWhenNothingListens) {
  auto machine = create(VMConfiguration{});
  const auto begin = std::chrono::steady_clock::now();
  try {
    machine->dialAgent();
    FAIL() << "no machine runs";
  } catch (const BoxhavenError& error) {
    EXPECT_EQ(error.code(), BoxhavenError::Code::internalError);
    EXPECT_EQ(error.message(), "failed to dial agent");
    EXPECT_NE(std::string(error.what()).find("Connection refused"), std::string::npos)
        << error.what();
  }
  // One attempt, not the start's retry window of about four seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));

  machine->start();
  try {
    machine->dial(5000);
    FAIL() << "nothing listens on guest port 5000";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ECONNREFUSED);
  }
  // A stale socket file (its listener gone) is refused the same way.
  const fs::path stale = machine->runFolder() / "vsock" / "g5001";
  {
    auto listener = hybridvsock::listenHost(machine->runFolder() / "vsock", 5001);
    fs::rename(machine->runFolder() / "vsock" / "h5001", stale);
  }
  ASSERT_TRUE(fs::exists(stale));
  try {
    machine->dial(5001);
    FAIL() << "the socket file is stale";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ECONNREFUSED);
  }
  machine->stop();
}

TEST_F(MachineTest, HostDialsAGuestPort) {
  auto machine = create(VMConfiguration{});
  machine->start();
  EXPECT_EQ(probe(*machine, "listen:5000"), "listening");
  auto fd = machine->dial(5000);
  EXPECT_EQ(readAll(fd.get()), "from guest port 5000");
  machine->stop();
}

TEST_F(MachineTest, GuestDialsAHostPort) {
  auto machine = create(VMConfiguration{});
  machine->start();
  EXPECT_TRUE(isRefused(probe(*machine, "dial:6000:hello"))) << "nobody listens on 6000 yet";

  auto listener = machine->listen(6000);
  EXPECT_EQ(listener->port(), 6000u);
  auto answer = std::async(std::launch::async, [&] { return probe(*machine, "dial:6000:hello"); });
  auto connection = listener->next();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(readAll(connection->get()), "hello");
  const std::string reply = "welcome";
  ASSERT_EQ(::write(connection->get(), reply.data(), reply.size()), 7);
  connection->reset();
  EXPECT_EQ(answer.get(), "ok welcome");

  // Finished after its first connection: later ones are refused.
  listener->finish();
  EXPECT_TRUE(listener->finished());
  EXPECT_FALSE(listener->next().has_value());
  EXPECT_TRUE(isRefused(probe(*machine, "dial:6000:again")));
  machine->stop();
}

TEST_F(MachineTest, StopFinishesListenersAndAWaitCanBeCancelled) {
  auto machine = create(VMConfiguration{});
  machine->start();
  auto listener = machine->listen(7000);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return listener->next(stop.get_token()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop.request_stop();
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_FALSE(listener->finished()) << "a cancelled wait leaves the listener open";
  machine->stop();
  EXPECT_TRUE(listener->finished());
  EXPECT_FALSE(fs::exists(machine->runFolder() / "vsock" / "h7000"));
}

}  // namespace
}  // namespace boxhaven::testing
