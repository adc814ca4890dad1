// The host side of a container process against a scripted guest: the guest dials the host's
// stream ports over real Unix sockets, as the agent does, and plays a process's output and exit.
#include "Boxhaven/Containers/LinuxProcess.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/un.h>

#include <cstring>

#include <atomic>
#include <filesystem>
#include <thread>

#include "Boxhaven/Machines/HybridVsock.h"
#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {
namespace {

using Code = BoxhavenError::Code;

UniqueFd connectTo(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::system_error(errno, std::generic_category(), "connect(" + path.string() + ")");
  }
  return fd;
}

class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/lpXXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A machine whose only working part is listening on host ports.
class ListeningMachine : public VirtualMachineInstance {
 public:
  explicit ListeningMachine(std::filesystem::path folder) : folder_(std::move(folder)) {}
  VirtualMachineInstanceState state() const override { return VirtualMachineInstanceState::running; }
  std::map<std::string, std::vector<AttachedFilesystem>> mounts() const override { return {}; }
  std::unique_ptr<Vevader> dialAgent() override { throw std::logic_error("not used"); }
  UniqueFd dial(std::uint32_t) override { throw std::logic_error("not used"); }
  std::shared_ptr<VsockListener> listen(std::uint32_t port) override {
    return hybridvsock::listenHost(folder_, port);
  }
  void start() override {}
  void stop() override {}
  std::shared_ptr<Vevader> agent() const override { return nullptr; }

 private:
  std::filesystem::path folder_;
};

// A guest that dials back the ports it is given and, once started, writes its scripted output,
// collects its input until the end of input, and exits with its scripted code.
class ScriptedGuest : public VirtualMachineAgent {
 public:
  explicit ScriptedGuest(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~ScriptedGuest() override {
    if (runner_.joinable()) runner_.join();
  }

  std::string stdoutText;
  std::string stderrText;
  std::int32_t exitCode = 0;
  bool dialStdout = true;
  bool failCreate = false;

  std::atomic<int> deletes{0};
  std::atomic<int> stdinCloses{0};
  std::atomic<int> closes{0};
  std::string received;  // read after wait returned

  void createProcess(const std::string&, const std::optional<std::string>&, std::optional<std::uint32_t> in,
                     std::optional<std::uint32_t> out, std::optional<std::uint32_t> err,
                     const std::optional<std::string>&, const oci::Spec&, const std::optional<std::string>&) override {
    if (failCreate) throw BoxhavenError(Code::invalidArgument, "spec names no args");
    if (in) in_ = connectTo(hybridvsock::hostSocket(folder_, *in));
    if (out && dialStdout) out_ = connectTo(hybridvsock::hostSocket(folder_, *out));
    if (err) err_ = connectTo(hybridvsock::hostSocket(folder_, *err));
  }
  std::int32_t startProcess(const std::string&, const std::optional<std::string>&) override {
    runner_ = std::thread([this] {
      auto send = [](UniqueFd& fd, const std::string& text) {
        std::size_t done = 0;
        while (fd && done < text.size()) {
          ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        fd.reset();
      };
      send(out_, stdoutText);
      send(err_, stderrText);
      if (in_) {
        std::unique_lock guard(mutex_);
        // The end of input arrives through the agent, not through the connection.
        while (!stdinClosed_) {
          guard.unlock();
          char chunk[4096];
          pollfd p{in_.get(), POLLIN, 0};
          if (::poll(&p, 1, 20) == 1) {
            ssize_t n = ::read(in_.get(), chunk, sizeof chunk);
            if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
          }
          guard.lock();
        }
        guard.unlock();
        // Bytes sent before the end of input was announced still belong to the input.
        for (;;) {
          char chunk[4096];
          pollfd p{in_.get(), POLLIN, 0};
          if (::poll(&p, 1, 0) != 1) break;
          ssize_t n = ::read(in_.get(), chunk, sizeof chunk);
          if (n <= 0) break;
          received.append(chunk, static_cast<std::size_t>(n));
        }
      }
      std::lock_guard guard(mutex_);
      exited_ = true;
      exitSignal_.notify_all();
    });
    return 42;
  }
  ExitStatus waitProcess(const std::string&, const std::optional<std::string>&, std::optional<std::int64_t>,
                         std::stop_token) override {
    std::unique_lock guard(mutex_);
    exitSignal_.wait(guard, [&] { return exited_; });
    guard.unlock();
    if (runner_.joinable()) runner_.join();
    return ExitStatus{exitCode, std::chrono::system_clock::now()};
  }
  void closeProcessStdin(const std::string&, const std::optional<std::string>&) override {
    ++stdinCloses;
    std::lock_guard guard(mutex_);
    stdinClosed_ = true;
  }
  void deleteProcess(const std::string&, const std::optional<std::string>&) override { ++deletes; }
  void signalProcess(const std::string&, const std::optional<std::string>&, std::int32_t) override {
    throw BoxhavenError(Code::notFound, "no process");
  }
  void close() override { ++closes; }

  void standardSetup() override {}
  void filesystemOperation(FilesystemOperation, const std::string&, const std::optional<std::string>&) override {}
  std::string getenv(const std::string&) override { return ""; }
  void setenv(const std::string&, const std::string&) override {}
  void mount(const oci::Mount&) override {}
  void umount(const std::string&, std::int32_t) override {}
  void mkdir(const std::string&, bool, std::uint32_t) override {}
  std::int32_t kill(std::int32_t, std::int32_t) override { return 0; }
  void resizeProcess(const std::string&, const std::optional<std::string>&, std::uint32_t, std::uint32_t) override {}
  void up(const std::string&, std::optional<std::uint32_t>) override {}
  void down(const std::string&) override {}
  void addressAdd(const std::string&, const InterfaceAddress&) override {}
  void routeAddLink(const std::string&, const LinkRoute&) override {}
  void routeAddDefault(const std::string&, const DefaultRoute&) override {}
  void configureDNS(const DNS&, const std::string&) override {}

 private:
  std::filesystem::path folder_;
  UniqueFd in_, out_, err_;
  std::thread runner_;
  std::mutex mutex_;
  std::condition_variable exitSignal_;
  bool exited_ = false;       // guarded by mutex_
  bool stdinClosed_ = false;  // guarded by mutex_
};

class Collector : public Writer {
 public:
  void write(std::span<const std::uint8_t> chunk) override {
    std::lock_guard guard(mutex_);
    text_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    ++chunks_;
  }
  void close() override {}
  std::string text() {
    std::lock_guard guard(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  int chunks_ = 0;
};

class Bytes : public ReaderStream {
 public:
  explicit Bytes(std::string text) : text_(std::move(text)) {}
  std::optional<std::vector<std::uint8_t>> next(std::stop_token) override {
    if (given_ || text_.empty()) return std::nullopt;
    given_ = true;
    return std::vector<std::uint8_t>(text_.begin(), text_.end());
  }

 private:
  std::string text_;
  bool given_ = false;
};

oci::Spec specWithTerminal(bool terminal) {
  oci::Spec spec;
  spec.process = oci::Process{};
  spec.process->args = {"sh"};
  spec.process->terminal = terminal;
  return spec;
}

struct Fixture {
  TempFolder folder;
  std::shared_ptr<ScriptedGuest> guest = std::make_shared<ScriptedGuest>(folder.path());
  std::shared_ptr<ListeningMachine> machine = std::make_shared<ListeningMachine>(folder.path());
  std::shared_ptr<VsockPortAllocator> ports = std::make_shared<VsockPortAllocator>();
  std::shared_ptr<Collector> out = std::make_shared<Collector>();
  std::shared_ptr<Collector> err = std::make_shared<Collector>();

  LinuxProcess::Stdio allStreams(std::string input) {
    LinuxProcess::Stdio io;
    io.stdin = LinuxProcess::StdioReaderSetup{ports->allocate(), std::make_shared<Bytes>(std::move(input))};
    io.stdout = LinuxProcess::StdioSetup{ports->allocate(), out};
    io.stderr = LinuxProcess::StdioSetup{ports->allocate(), err};
    return io;
  }
  std::unique_ptr<LinuxProcess> process(LinuxProcess::Stdio io, bool terminal = false,
                                        std::function<void()> onDelete = {}) {
    return std::make_unique<LinuxProcess>("exec-1", "sandbox", specWithTerminal(terminal), std::move(io), guest,
                                          machine, std::nullopt, ports, std::move(onDelete));
  }
};

TEST(LinuxProcessTest, StreamsBothWaysThenDeletesOnce) {
  Fixture f;
  f.guest->stdoutText = std::string(3 * 1024 * 1024, 'o') + "end";
  f.guest->stderrText = "warning\n";
  f.guest->exitCode = 3;
  int deleted = 0;
  auto process = f.process(f.allStreams("hello stdin"), false, [&] { ++deleted; });
  EXPECT_EQ(process->pid(), -1);
  process->start();
  EXPECT_EQ(process->pid(), 42);
  auto status = process->wait();
  EXPECT_EQ(status.exitCode, 3);
  EXPECT_EQ(f.out->text(), f.guest->stdoutText);
  EXPECT_EQ(f.err->text(), "warning\n");
  EXPECT_EQ(f.guest->received, "hello stdin");
  EXPECT_EQ(f.guest->stdinCloses.load(), 1);

  process->deleteProcess();
  process->deleteProcess();
  EXPECT_EQ(f.guest->deletes.load(), 1);
  EXPECT_EQ(f.guest->closes.load(), 1);
  EXPECT_EQ(deleted, 1);
  // The three ports are free again, smallest first.
  EXPECT_EQ(f.ports->allocate(), VsockPortAllocator::kDefaultBase);
}

TEST(LinuxProcessTest, EmptyInputStillEndsTheGuestsInput) {
  Fixture f;
  auto process = f.process(f.allStreams(""));
  process->start();
  EXPECT_EQ(process->wait().exitCode, 0);
  EXPECT_EQ(f.guest->received, "");
  EXPECT_EQ(f.guest->stdinCloses.load(), 1);
  EXPECT_EQ(f.out->text(), "");
  process->deleteProcess();
}

TEST(LinuxProcessTest, GuestThatNeverDialsBackTimesOut) {
  ::setenv("BOXHAVEN_STDIO_TIMEOUT", "1", 1);
  Fixture f;
  f.guest->dialStdout = false;
  LinuxProcess::Stdio io;
  const std::uint32_t port = f.ports->allocate();
  io.stdout = LinuxProcess::StdioSetup{port, f.out};
  auto process = f.process(std::move(io));
  ::unsetenv("BOXHAVEN_STDIO_TIMEOUT");
  try {
    process->start();
    FAIL() << "started without its stdout";
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(e, BoxhavenError(Code::timeout, "guest did not dial back for stdout (vsock port " +
                                                  std::to_string(port) + ") within 1s"));
  }
  // The listener is gone: a late dial is refused.
  EXPECT_THROW(connectTo(hybridvsock::hostSocket(f.folder.path(), port)), std::system_error);
}

TEST(LinuxProcessTest, StartFailures) {
  {
    Fixture f;
    LinuxProcess::Stdio io;
    io.stdout = LinuxProcess::StdioSetup{f.ports->allocate(), f.out};
    io.stderr = LinuxProcess::StdioSetup{f.ports->allocate(), f.err};
    auto process = f.process(std::move(io), /*terminal=*/true);
    try {
      process->start();
      FAIL();
    } catch (const BoxhavenError& e) {
      EXPECT_EQ(e, BoxhavenError(Code::invalidArgument, "stderr should not be configured with terminal=true"));
    }
  }
  {
    Fixture f;
    f.guest->failCreate = true;
    auto io = f.allStreams("x");
    const auto stdoutPort = io.stdout->port;
    auto process = f.process(std::move(io));
    try {
      process->start();
      FAIL();
    } catch (const BoxhavenError& e) {
      EXPECT_EQ(e, BoxhavenError(Code::invalidArgument, "spec names no args"));
    }
    EXPECT_THROW(connectTo(hybridvsock::hostSocket(f.folder.path(), stdoutPort)), std::system_error);
  }
}

TEST(LinuxProcessTest, NoStreamsAndWrappedErrors) {
  Fixture f;
  auto process = f.process({});
  process->start();
  EXPECT_EQ(process->wait().exitCode, 0);
  try {
    process->kill(Signal::kill);
    FAIL();
  } catch (const BoxhavenError& e) {
    EXPECT_EQ(e, BoxhavenError(Code::internalError, "failed to kill process"));
    EXPECT_NE(std::string(e.what()).find("no process"), std::string::npos) << e.what();
  }
  process->deleteProcess();
}

TEST(LinuxProcessTest, StdioTimeoutFromEnvironment) {
  struct Case {
    const char* value;
    std::uint32_t expected;
  } cases[] = {{nullptr, 30}, {"0", 30}, {"abc", 30}, {"5x", 30}, {"", 30}, {"5", 5}, {"4294967296", 30}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("BOXHAVEN_STDIO_TIMEOUT", c.value, 1);
    } else {
      ::unsetenv("BOXHAVEN_STDIO_TIMEOUT");
    }
    EXPECT_EQ(LinuxProcess::stdioTimeoutFromEnvironment(), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("BOXHAVEN_STDIO_TIMEOUT");
}

}  // namespace
}  // namespace boxhaven
