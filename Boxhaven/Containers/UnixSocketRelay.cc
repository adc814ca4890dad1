#include "Boxhaven/Containers/UnixSocketRelay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "BoxhavenError/BoxhavenError.h"

namespace boxhaven {

namespace {

using Code = BoxhavenError::Code;

sockaddr_un unixAddress(const std::string& path, const char* call) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), std::string(call) + "(" + path + ")");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

UniqueFd connectUnix(const std::string& path) {
  const sockaddr_un address = unixAddress(path, "connect");
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket(AF_UNIX)");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::system_error(errno, std::generic_category(), "connect(" + path + ")");
  }
  return fd;
}

// A listening socket at `path`. A socket file already there (a leftover) is replaced; any other
// file is left alone and binding fails.
UniqueFd listenUnix(const std::string& path) {
  const sockaddr_un address = unixAddress(path, "bind");
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket(AF_UNIX)");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind(" + path + ")");
  }
  if (::listen(fd.get(), 128) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "listen(" + path + ")");
  }
  return fd;
}

}  // namespace

UnixSocketRelay::UnixSocketRelay(std::uint32_t port, UnixSocketConfiguration configuration,
                                 std::shared_ptr<VirtualMachineInstance> vm, std::shared_ptr<Logger> log)
    : port_(port), configuration_(std::move(configuration)), vm_(std::move(vm)), log_(std::move(log)) {}

UnixSocketRelay::~UnixSocketRelay() {
  bool running;
  {
    std::lock_guard guard(mutex_);
    running = task_.has_value() && !stopped_;
  }
  if (running) {
    try {
      stop();
    } catch (...) {
    }
  }
  activeRelays_.stopAll();
}

void UnixSocketRelay::start() {
  if (configuration_.direction == UnixSocketConfiguration::Direction::into) {
    setupHostVsockListener();
  } else {
    setupHostVsockDial();
  }
}

void UnixSocketRelay::setupHostVsockListener() {
  std::shared_ptr<VsockListener> listener = vm_->listen(port_);
  if (log_) {
    log_->info("listening on guest vsock", {{"path", configuration_.source.string()}, {"vport", std::to_string(port_)}});
  }
  std::lock_guard guard(mutex_);
  listener_ = listener;
  task_.emplace([this, listener](std::stop_token stop) { acceptGuestConnections(stop, listener); });
}

void UnixSocketRelay::acceptGuestConnections(std::stop_token stop, std::shared_ptr<VsockListener> listener) {
  try {
    while (auto connection = listener->next(stop)) {
      try {
        handleGuestVsockConn(std::move(*connection));
      } catch (...) {
        if (log_) {
          log_->error("failed to setup relay between vsock " + std::to_string(port_) + " and " +
                      configuration_.source.string() + ": " + describeCurrentError());
        }
      }
    }
  } catch (...) {
    if (log_) log_->error("failed in unix socket relay loop: " + describeCurrentError());
  }
}

void UnixSocketRelay::handleGuestVsockConn(UniqueFd vsockConn) {
  try {
    // An existing file at the source is the host's socket: it is connected to, never replaced.
    UniqueFd hostConn = connectUnix(configuration_.source.string());
    if (log_) {
      log_->debug("initiating connection from guest to host", {{"vport", std::to_string(port_)},
                                                               {"hostFd", std::to_string(hostConn.get())},
                                                               {"guestFd", std::to_string(vsockConn.get())}});
    }
    join(std::move(hostConn), std::move(vsockConn));
  } catch (...) {
    if (log_) {
      log_->error("failed to relay between vsock " + std::to_string(port_) + " and " + configuration_.source.string(),
                  {{"error", describeCurrentError()}});
    }
    throw;
  }
}

void UnixSocketRelay::setupHostVsockDial() {
  const std::string path = configuration_.destination.string();
  UniqueFd socket = listenUnix(path);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    const int error = errno;
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  if (log_) log_->info("listening on host UDS", {{"path", path}, {"vport", std::to_string(port_)}});
  std::lock_guard guard(mutex_);
  hostSocket_ = std::move(socket);
  wake_ = std::move(wake);
  const int listenFd = hostSocket_.get();
  const int wakeFd = wake_.get();
  task_.emplace([this, listenFd, wakeFd](std::stop_token stop) { acceptHostConnections(stop, listenFd, wakeFd); });
}

void UnixSocketRelay::acceptHostConnections(std::stop_token stop, int listenFd, int wakeFd) {
  std::stop_callback onStop(stop, [wakeFd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  });
  try {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "poll(" + configuration_.destination.string() + ")");
      }
      if (fds[1].revents) break;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        throw std::system_error(errno, std::generic_category(), "accept(" + configuration_.destination.string() + ")");
      }
      UniqueFd hostConn(fd);
      try {
        handleHostUnixConn(std::move(hostConn));
      } catch (...) {
        if (log_) {
          log_->error("failed to relay between vsock " + std::to_string(port_) + " and fd " + std::to_string(fd),
                      {{"error", describeCurrentError()}});
        }
      }
    }
  } catch (...) {
    if (log_) log_->error("failed in unix socket relay loop: " + describeCurrentError());
    std::error_code ignored;
    std::filesystem::remove(configuration_.destination, ignored);
  }
}

void UnixSocketRelay::handleHostUnixConn(UniqueFd hostConn) {
  UniqueFd guestConn = vm_->dial(port_);
  if (log_) {
    log_->debug("initiating connection from host to guest", {{"vport", std::to_string(port_)},
                                                             {"hostFd", std::to_string(hostConn.get())},
                                                             {"guestFd", std::to_string(guestConn.get())}});
  }
  join(std::move(hostConn), std::move(guestConn));
}

void UnixSocketRelay::join(UniqueFd unixConn, UniqueFd vsockConn) {
  const int fd1 = unixConn.release();
  const int fd2 = vsockConn.release();
  activeRelays_.add(makeRandomUUID(), fd1, fd2, log_.get());
}

void UnixSocketRelay::stop() {
  std::optional<std::jthread> task;
  std::shared_ptr<VsockListener> listener;
  UniqueFd hostSocket;
  UniqueFd wake;
  {
    std::lock_guard guard(mutex_);
    if (!task_ || stopped_) {
      throw BoxhavenError(Code::invalidState, "failed to stop socket relay: relay has not been started");
    }
    stopped_ = true;
    task = std::move(task_);
    task_.reset();
    listener = std::move(listener_);
    hostSocket = std::move(hostSocket_);
    wake = std::move(wake_);
  }
  // The loop ends before the relays, so none is added after they are stopped.
  task->request_stop();
  task->join();
  activeRelays_.stopAll();
  if (listener) {
    listener->finish();
  } else {
    hostSocket.reset();
    std::filesystem::remove(configuration_.destination);
  }
}

std::size_t UnixSocketRelay::activeConnections() const { return activeRelays_.size(); }

}  // namespace boxhaven
