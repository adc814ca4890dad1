#include "Boxhaven/Containers/LinuxProcess.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>
#include <vector>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

namespace {

using Code = BoxhavenError::Code;

// start and wait let runtime errors through and wrap everything else.
[[noreturn]] void rethrowWrapped(const char* message) {
  try {
    throw;
  } catch (const BoxhavenError&) {
    throw;
  } catch (...) {
    throw BoxhavenError(Code::internalError, message, std::current_exception());
  }
}

// kill, resize and closeStdin wrap every error, runtime errors included.
template <class F>
void wrapAll(const char* message, F&& body) {
  try {
    body();
  } catch (...) {
    throw BoxhavenError(Code::internalError, message, std::current_exception());
  }
}

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write(stdin)");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::uint32_t LinuxProcess::stdioTimeoutFromEnvironment() {
  constexpr std::uint32_t kDefault = 30;
  const char* text = std::getenv("BOXHAVEN_STDIO_TIMEOUT");
  if (text == nullptr) return kDefault;
  std::uint32_t value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || ptr == text || value == 0) return kDefault;
  return value;
}

LinuxProcess::LinuxProcess(std::string id, std::optional<std::string> owningContainer, oci::Spec spec,
                           Stdio io, std::shared_ptr<VirtualMachineAgent> agent,
                           std::shared_ptr<VirtualMachineInstance> vm,
                           std::optional<std::string> ociRuntimePath,
                           std::shared_ptr<VsockPortAllocator> ports, std::function<void()> onDelete,
                           std::shared_ptr<Logger> logger)
    : id_(std::move(id)),
      owningContainer_(std::move(owningContainer)),
      spec_(std::move(spec)),
      io_(std::move(io)),
      agent_(std::move(agent)),
      vm_(std::move(vm)),
      ociRuntimePath_(std::move(ociRuntimePath)),
      ports_(std::move(ports)),
      onDelete_(std::move(onDelete)),
      logger_(std::move(logger)),
      stdioTimeout_(stdioTimeoutFromEnvironment()) {}

LinuxProcess::~LinuxProcess() {
  // A process dropped without deletion still must not leave relay threads running.
  shutdownStdio();
  if (stdinRelay_.joinable()) {
    stdinRelay_.request_stop();
    stdinRelay_.join();
  }
  if (stdoutRelay_.joinable()) stdoutRelay_.join();
  if (stderrRelay_.joinable()) stderrRelay_.join();
}

std::int32_t LinuxProcess::pid() const {
  std::lock_guard guard(mutex_);
  return pid_;
}

void LinuxProcess::start() {
  const bool terminal = spec_.process && spec_.process->terminal;
  if (io_.stderr && terminal) {
    throw BoxhavenError(Code::invalidArgument, "stderr should not be configured with terminal=true");
  }

  struct Wanted {
    const char* name;
    std::uint32_t port;
    std::shared_ptr<VsockListener> listener;
  };
  std::vector<Wanted> wanted;
  if (io_.stdin) wanted.push_back({"stdin", io_.stdin->port, nullptr});
  if (io_.stdout) wanted.push_back({"stdout", io_.stdout->port, nullptr});
  if (io_.stderr) wanted.push_back({"stderr", io_.stderr->port, nullptr});
  auto finishAll = [&]() noexcept {
    for (auto& w : wanted) {
      if (w.listener) w.listener->finish();
    }
  };

  try {
    for (auto& w : wanted) w.listener = vm_->listen(w.port);
  } catch (...) {
    finishAll();
    rethrowWrapped("failed to start process");
  }

  // The agent creates the process and dials every stream back before it answers, so creation and
  // the accepts run side by side; each accept has the stdio timeout from now.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(stdioTimeout_);
  std::stop_source giveUp;
  std::vector<std::future<std::optional<UniqueFd>>> accepted;
  for (auto& w : wanted) {
    accepted.push_back(std::async(std::launch::async, [listener = w.listener, stop = giveUp.get_token()] {
      auto fd = listener->next(stop);
      listener->finish();
      return fd;
    }));
  }
  std::vector<UniqueFd> connections(wanted.size());
  try {
    try {
      const oci::Spec& spec = spec_;
      agent_->createProcess(id_, owningContainer_, io_.stdin ? std::optional(io_.stdin->port) : std::nullopt,
                            io_.stdout ? std::optional(io_.stdout->port) : std::nullopt,
                            io_.stderr ? std::optional(io_.stderr->port) : std::nullopt, ociRuntimePath_,
                            spec, std::nullopt);
    } catch (...) {
      giveUp.request_stop();
      throw;
    }
    std::exception_ptr failure;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (accepted[i].wait_until(deadline) != std::future_status::ready) giveUp.request_stop();
      std::optional<UniqueFd> fd;
      try {
        fd = accepted[i].get();
      } catch (...) {
        if (!failure) failure = std::current_exception();
        giveUp.request_stop();
        continue;
      }
      if (!fd) {
        if (!failure) {
          failure = std::make_exception_ptr(BoxhavenError(
              Code::timeout, std::string("guest did not dial back for ") + wanted[i].name + " (vsock port " +
                                 std::to_string(wanted[i].port) + ") within " + std::to_string(stdioTimeout_) + "s"));
        }
        giveUp.request_stop();
        continue;
      }
      connections[i] = std::move(*fd);
    }
    if (failure) std::rethrow_exception(failure);
  } catch (...) {
    giveUp.request_stop();
    for (auto& f : accepted) {
      if (f.valid()) f.wait();
    }
    finishAll();
    rethrowWrapped("failed to start process");
  }

  std::size_t next = 0;
  UniqueFd stdinFd, stdoutFd, stderrFd;
  if (io_.stdin) stdinFd = std::move(connections[next++]);
  if (io_.stdout) stdoutFd = std::move(connections[next++]);
  if (io_.stderr) stderrFd = std::move(connections[next++]);

  {
    std::lock_guard guard(mutex_);
    outputStreams_ = (io_.stdout ? 1 : 0) + (io_.stderr ? 1 : 0);
    stdinFd_ = std::move(stdinFd);
    stdoutFd_ = std::move(stdoutFd);
    stderrFd_ = std::move(stderrFd);
    if (io_.stdout) {
      stdoutRelay_ = std::thread([this, fd = stdoutFd_.get(), writer = io_.stdout->writer] {
        relayOutput(fd, writer, "stdout");
      });
    }
    if (io_.stderr) {
      stderrRelay_ = std::thread([this, fd = stderrFd_.get(), writer = io_.stderr->writer] {
        relayOutput(fd, writer, "stderr");
      });
    }
  }

  std::int32_t pid = -1;
  try {
    pid = agent_->startProcess(id_, owningContainer_);
  } catch (...) {
    rethrowWrapped("failed to start process");
  }

  std::lock_guard guard(mutex_);
  pid_ = pid;
  if (io_.stdin) {
    stdinRelay_ = std::jthread([this, fd = stdinFd_.get(), reader = io_.stdin->reader](std::stop_token stop) {
      relayInput(stop, fd, reader);
    });
    stdinStop_ = stdinRelay_.get_stop_source();
  }
}

void LinuxProcess::relayOutput(int fd, const std::shared_ptr<Writer>& writer, const char* streamName) {
  std::vector<std::uint8_t> buffer(kRelayChunkSize);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    try {
      writer->write(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    } catch (...) {
      if (logger_) logger_->error(std::string("failed to write to ") + streamName + ": " + describeCurrentError());
    }
  }
  outputEnded();
}

void LinuxProcess::outputEnded() {
  {
    std::lock_guard guard(mutex_);
    ++outputsEnded_;
  }
  outputEndedSignal_.notify_all();
}

void LinuxProcess::relayInput(std::stop_token stop, int fd, std::shared_ptr<ReaderStream> reader) {
  try {
    while (auto chunk = reader->next(stop)) writeAll(fd, chunk->data(), chunk->size());
  } catch (...) {
    if (logger_) logger_->error("failed to write to stdin: " + describeCurrentError());
  }
  if (logger_) logger_->debug("stdin relay finished, closing");
  // The guest learns of the end of input only through the agent, never from the connection.
  if (stop.stop_requested()) return;
  try {
    agent_->closeProcessStdin(id_, owningContainer_);
  } catch (...) {
    if (logger_) logger_->error("failed to close stdin: " + describeCurrentError());
  }
}

ExitStatus LinuxProcess::wait(std::optional<std::int64_t> timeoutInSeconds, std::stop_token stop) {
  ExitStatus status;
  try {
    status = agent_->waitProcess(id_, owningContainer_, timeoutInSeconds, stop);
  } catch (...) {
    rethrowWrapped("failed to wait on process");
  }
  std::unique_lock guard(mutex_);
  if (outputStreams_ == 0) return status;
  if (!outputEndedSignal_.wait_for(guard, kDrainTimeout, [&] { return outputsEnded_ >= outputStreams_; })) {
    if (logger_) {
      logger_->info("timeout waiting for IO to complete for process " + id_ + ": " +
                    BoxhavenError(Code::timeout, "timed out after 3s").description());
    }
  }
  return status;
}

void LinuxProcess::kill(Signal signal) {
  wrapAll("failed to kill process", [&] { agent_->signalProcess(id_, owningContainer_, signal.rawValue()); });
}

void LinuxProcess::resize(std::uint32_t columns, std::uint32_t rows) {
  wrapAll("failed to resize process", [&] { agent_->resizeProcess(id_, owningContainer_, columns, rows); });
}

void LinuxProcess::closeStdin() {
  wrapAll("failed to close stdin", [&] { agent_->closeProcessStdin(id_, owningContainer_); });
  std::lock_guard guard(mutex_);
  stdinStop_.request_stop();
}

void LinuxProcess::shutdownStdio() noexcept {
  // Shutting a socket down wakes a relay blocked in read or write on it; closing it would not.
  std::lock_guard guard(mutex_);
  for (const UniqueFd* fd : {&stdinFd_, &stdoutFd_, &stderrFd_}) {
    if (*fd) ::shutdown(fd->get(), SHUT_RDWR);
  }
}

void LinuxProcess::deleteProcess() {
  std::call_once(deleteOnce_, [this] { runDelete(); });
  if (deleteError_) std::rethrow_exception(deleteError_);
}

void LinuxProcess::runDelete() {
  std::exception_ptr deleteFailure;
  try {
    agent_->deleteProcess(id_, owningContainer_);
  } catch (...) {
    deleteFailure = std::current_exception();
  }

  std::exception_ptr stdioFailure;
  try {
    {
      std::lock_guard guard(mutex_);
      stdinStop_.request_stop();
    }
    shutdownStdio();
    if (stdinRelay_.joinable()) stdinRelay_.join();
    if (stdoutRelay_.joinable()) stdoutRelay_.join();
    if (stderrRelay_.joinable()) stderrRelay_.join();
    std::lock_guard guard(mutex_);
    for (UniqueFd* fd : {&stdinFd_, &stdoutFd_, &stderrFd_}) {
      if (*fd && ::close(fd->release()) != 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "close(stdio)");
      }
    }
  } catch (...) {
    stdioFailure = std::current_exception();
  }

  std::exception_ptr agentFailure;
  try {
    agent_->close();
  } catch (...) {
    agentFailure = std::current_exception();
  }

  if (ports_) {
    if (io_.stdin) ports_->release(io_.stdin->port);
    if (io_.stdout) ports_->release(io_.stdout->port);
    if (io_.stderr) ports_->release(io_.stderr->port);
  }

  if (deleteFailure) {
    deleteError_ = std::make_exception_ptr(BoxhavenError(Code::internalError, "failed to delete process", deleteFailure));
  } else if (stdioFailure) {
    deleteError_ = std::make_exception_ptr(BoxhavenError(Code::internalError, "failed to close stdio", stdioFailure));
  } else if (agentFailure) {
    deleteError_ =
        std::make_exception_ptr(BoxhavenError(Code::internalError, "failed to close agent connection", agentFailure));
  } else if (onDelete_) {
    onDelete_();
  }
}

}  // namespace boxhaven
