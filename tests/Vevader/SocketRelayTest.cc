// Unix socket relays end to end: a container on the local machine backend with the real agent,
// a host socket reached from inside the container and a container socket reached from the host,
// several connections at once, and nothing left behind by stop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "Boxhaven/Containers/LinuxContainer.h"
#include "Boxhaven/Containers/UnixSocketRelayManager.h"
#include "Boxhaven/Machines/LocalMachineBackend.h"
#include "BoxhavenError/BoxhavenError.h"
#include "tests/Machines/TestInitfs.h"
#include "tests/Vevader/AgentMachine.h"

namespace boxhaven::testing {
namespace {

using namespace std::chrono_literals;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>('a' + random() % 26);
  return out;
}

void sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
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

// Reads exactly `size` bytes, or fewer at end of file.
std::string readExactly(int fd, std::size_t size) {
  std::string out;
  char buffer[65536];
  while (out.size() < size) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

int connectUnix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "connect " + path.string());
  }
  return fd;
}

std::size_t entries(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}
std::size_t threadCount() { return entries("/proc/self/task"); }
std::size_t fdCount() { return entries("/proc/self/fd"); }
std::string fdTargets() {
  std::string out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += entry.path().filename().string() + "->" + fs::read_symlink(entry.path(), ec).string() + " ";
  }
  return out;
}

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A host socket server with the protocol of sockettool serve: echo as bytes arrive, then a
// trailer line after end of file; each connection on a thread of its own.
class HostServer {
 public:
  HostServer(const fs::path& path, std::string tag) : tag_(std::move(tag)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0) {
      throw std::system_error(errno, std::generic_category(), "bind " + path.string());
    }
    acceptor_ = std::thread([this] {
      while (true) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++accepted_;
        std::lock_guard guard(mutex_);
        workers_.emplace_back([this, fd] {
          char buffer[65536];
          while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            try {
              sendAll(fd, std::string(buffer, static_cast<std::size_t>(n)));
            } catch (...) {
              break;
            }
          }
          try {
            sendAll(fd, tag_ + "\n");
          } catch (...) {
          }
          ::close(fd);
        });
      }
    });
  }
  ~HostServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& worker : workers_) worker.join();
  }
  int accepted() const { return accepted_; }

 private:
  std::string tag_;
  int listener_ = -1;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

class StringWriter final : public Writer {
 public:
  void write(std::span<const std::uint8_t> chunk) override {
    std::lock_guard guard(mutex_);
    text_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
  void close() override {}
  std::string text() const {
    std::lock_guard guard(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

class StringReader final : public ReaderStream {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  std::optional<std::vector<std::uint8_t>> next(std::stop_token) override {
    if (done_ || data_.empty()) return std::nullopt;
    done_ = true;
    return std::vector<std::uint8_t>(data_.begin(), data_.end());
  }

 private:
  std::string data_;
  bool done_ = false;
};

struct ExecResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

ExecResult exec(LinuxContainer& container, const std::string& id, std::vector<std::string> args, std::string input = "") {
  auto out = std::make_shared<StringWriter>();
  auto err = std::make_shared<StringWriter>();
  LinuxProcessConfiguration configuration;
  configuration.arguments = std::move(args);
  configuration.stdin = std::make_shared<StringReader>(std::move(input));
  configuration.stdout = out;
  configuration.stderr = err;
  auto process = container.exec(id, std::move(configuration));
  process->start();
  const ExitStatus status = process->wait(60);
  process->deleteProcess();
  return {status.exitCode, out->text(), err->text()};
}

// Log lines, for the texts of per-connection failures.
class CollectingLogger final : public Logger {
 public:
  Level logLevel() const noexcept override { return Level::debug; }
  void log(Level, std::string_view message, const Metadata&) noexcept override {
    std::lock_guard guard(mutex_);
    lines_.emplace_back(message);
  }
  bool contains(const std::string& text) const {
    std::lock_guard guard(mutex_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class SocketRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = missingPrivilege(); !why.empty()) GTEST_SKIP() << why;
    if (!LocalMachineBackend::isSupported()) GTEST_SKIP() << "the local machine backend cannot run here";
    folder_ = std::make_unique<TempFolder>();
    const fs::path kernel = folder_->path() / "vmlinux";
    std::ofstream(kernel) << "kernel";
    backend_ = std::make_shared<LocalMachineBackend>(
        Kernel(kernel, SystemPlatform::native(), Kernel::CommandLine(false, 0, {})),
        Mount::block("ext4", testInitfs(agentPath()).string(), "/", {"ro"}), folder_->path() / "run");
    static const fs::path image = buildRootImage("relayroot", {{"/usr/bin/sockettool", SOCKET_TOOL_PATH}});
    rootImage_ = folder_->path() / "root.ext4";
    fs::copy_file(image, rootImage_);
  }

  std::shared_ptr<LinuxContainer> makeContainer(const std::string& id, LinuxContainer::Configuration config) {
    return std::make_shared<LinuxContainer>(id, Mount::block("ext4", rootImage_.string(), "/"), std::nullopt, backend_,
                                            std::move(config), logger_);
  }

  std::unique_ptr<TempFolder> folder_;
  std::shared_ptr<LocalMachineBackend> backend_;
  std::shared_ptr<CollectingLogger> logger_ = std::make_shared<CollectingLogger>();
  fs::path rootImage_;
};

TEST_F(SocketRelayTest, RelaysCarryBytesBothWaysInEachDirectionAndStopLeavesNothing) {
  const fs::path hostSocket = folder_->path() / "host.sock";
  const fs::path outSocket = folder_->path() / "out.sock";
  const fs::path deadSocket = folder_->path() / "dead.sock";
  const fs::path missingHostSocket = folder_->path() / "missing.sock";
  HostServer server(hostSocket, "host");

  LinuxContainer::Configuration config;
  config.cpus = 1;
  config.memoryInBytes = 256 << 20;
  config.process.arguments = {"/usr/bin/sockettool", "serve", "/tmp/guest.sock", "container"};
  const UnixSocketConfiguration into(hostSocket, "/var/run/app.sock", 0660, UnixSocketConfiguration::Direction::into);
  const UnixSocketConfiguration outOf("/tmp/guest.sock", outSocket, std::nullopt,
                                      UnixSocketConfiguration::Direction::outOf);
  // Nothing serves these: connections through them close at once.
  const UnixSocketConfiguration deadOutOf("/tmp/nobody.sock", deadSocket, std::nullopt,
                                          UnixSocketConfiguration::Direction::outOf);
  const UnixSocketConfiguration deadInto(missingHostSocket, "/run/missing.sock", std::nullopt,
                                         UnixSocketConfiguration::Direction::into);
  config.sockets = {into, outOf, deadOutOf, deadInto};

  const std::size_t threadsBefore = threadCount();
  auto container = makeContainer("relays1", config);
  container->create();
  auto manager = container->relayManager();
  ASSERT_TRUE(manager);
  // Guest ports come from the container's counter in order; the host socket exists from create.
  EXPECT_EQ(manager->relay(outOf.id())->port(), 0x10000000u);
  EXPECT_EQ(manager->relay(deadOutOf.id())->port(), 0x10000001u);
  EXPECT_EQ(manager->relay(outOf.id())->configuration().source, "/run/container/relays1/rootfs/tmp/guest.sock");
  EXPECT_EQ(manager->relay(into.id())->configuration().destination, "/run/sockets/" + into.id() + ".sock");
  EXPECT_TRUE(fs::is_socket(outSocket));
  container->start();

  // Into: processes in the container reach the host's server through /var/run/app.sock, four at
  // once, one of them with 2 MiB each way.
  {
    const std::string big = randomBytes(2 << 20, 7);
    std::vector<std::string> inputs = {"first\n", "second\n", big, "fourth\n"};
    std::vector<ExecResult> runs(inputs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      threads.emplace_back([&, i] {
        runs[i] = exec(*container, "into" + std::to_string(i), {"/usr/bin/sockettool", "connect", "/var/run/app.sock"},
                       inputs[i]);
      });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(runs[i].exitCode, 0) << runs[i].err;
      EXPECT_EQ(runs[i].out.size(), inputs[i].size() + 5) << i;
      EXPECT_TRUE(runs[i].out == inputs[i] + "host\n") << i;
    }
    EXPECT_EQ(server.accepted(), 4);
    const ExecResult mode = exec(*container, "mode", {"stat", "-c", "%a %F", "/var/run/app.sock"});
    EXPECT_EQ(mode.out, "660 socket\n") << mode.err;
  }

  // Out of: the host reaches the server inside the container through its host socket. The
  // container's server may still be starting: a connection it cannot take closes empty.
  {
    ASSERT_TRUE(eventually([&] {
      const int fd = connectUnix(outSocket);
      sendAll(fd, "probe");
      ::shutdown(fd, SHUT_WR);
      const std::string reply = readToEnd(fd);
      ::close(fd);
      return reply == "probecontainer\n";
    }));
    std::vector<std::string> replies(4);
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < 4; ++i) bodies.push_back(randomBytes(i == 2 ? 1 << 20 : 1000, 10 + i));
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) fds.push_back(connectUnix(outSocket));
    // All four are open at once; each is answered interactively before its end of file.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        const std::string ping = "ping-" + std::to_string(i);
        sendAll(fds[i], ping);
        replies[i] = readExactly(fds[i], ping.size());
        std::thread writer([&] {
          sendAll(fds[i], bodies[i]);
          ::shutdown(fds[i], SHUT_WR);
        });
        replies[i] += readToEnd(fds[i]);
        writer.join();
        ::close(fds[i]);
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(replies[i] == "ping-" + std::to_string(i) + bodies[i] + "container\n") << i;
    }
  }

  // Sockets nobody serves: the connection closes without a byte, and the relays keep serving.
  {
    const int fd = connectUnix(deadSocket);
    EXPECT_EQ(readToEnd(fd), "");
    ::close(fd);
    const ExecResult run = exec(*container, "dead", {"/usr/bin/sockettool", "connect", "/run/missing.sock"}, "x");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(eventually([&] {
      return logger_->contains("failed to relay between vsock " + std::to_string(manager->relay(deadInto.id())->port()) +
                               " and " + missingHostSocket.string());
    }));
  }

  // A link the container puts at its socket path resolves inside the container: it cannot lead
  // the relay to a socket of the machine (here the agent's end of the relay into the container).
  {
    const ExecResult link =
        exec(*container, "link", {"ln", "-s", "/run/sockets/" + into.id() + ".sock", "/tmp/nobody.sock"});
    ASSERT_EQ(link.exitCode, 0) << link.err;
    const int fd = connectUnix(deadSocket);
    sendAll(fd, "escape");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToEnd(fd), "");
    ::close(fd);
  }

  // A second relay for a registered id is refused; the first keeps working.
  try {
    manager->start(0x20000000, outOf);
    ADD_FAILURE() << "a second relay for one socket id started";
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(e.message(), "socket relay " + outOf.id() + " already started");
  }
  {
    const int fd = connectUnix(outSocket);
    sendAll(fd, "again");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToEnd(fd), "againcontainer\n");
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] {
    return manager->relay(outOf.id())->activeConnections() == 0 && manager->relay(into.id())->activeConnections() == 0;
  }));

  auto relay = manager->relay(outOf.id());
  container->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(outSocket)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(deadSocket)));
  EXPECT_TRUE(fs::is_socket(hostSocket));  // the host's own socket is never touched
  try {
    relay->stop();
    ADD_FAILURE() << "a stopped relay stopped again";
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(e.message(), "failed to stop socket relay: relay has not been started");
  }
  relay.reset();
  manager.reset();
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; })) << threadCount() << " vs " << threadsBefore;
  // The first agent client leaves the RPC library's own process-wide descriptors open; from here
  // on a cycle must leave the count as it finds it.
  const std::size_t fdsBefore = fdCount();

  // Created again, the container relays again.
  container->create();
  container->start();
  EXPECT_EQ(container->relayManager()->relay(outOf.id())->port(), 0x10000002u);
  EXPECT_TRUE(eventually([&] {
    const int fd = connectUnix(outSocket);
    sendAll(fd, "back");
    ::shutdown(fd, SHUT_WR);
    const std::string reply = readToEnd(fd);
    ::close(fd);
    return reply == "backcontainer\n";
  }));
  const ExecResult run = exec(*container, "into-again", {"/usr/bin/sockettool", "connect", "/var/run/app.sock"}, "hi");
  EXPECT_EQ(run.out, "hihost\n") << run.err;
  container->stop();
  EXPECT_FALSE(fs::exists(fs::symlink_status(outSocket)));
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; })) << threadCount() << " vs " << threadsBefore;
  EXPECT_TRUE(eventually([&] { return fdCount() == fdsBefore; })) << fdCount() << " vs " << fdsBefore << ": " << fdTargets();
}

TEST(SocketRelayManagerTest, AManagerWithoutRelaysStopsWithoutDoingAnything) {
  UnixSocketRelayManager manager(nullptr);
  EXPECT_NO_THROW(manager.stopAllRelays());
  EXPECT_EQ(manager.relay("none"), nullptr);
}

}  // namespace
}  // namespace boxhaven::testing
