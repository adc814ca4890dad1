#include "Boxhaven/Machines/VsockListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace boxhaven {

VsockListener::VsockListener(std::uint32_t port, UniqueFd socket, std::filesystem::path path)
    : port_(port),
      path_(std::move(path)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      socket_(std::move(socket)) {
  if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

VsockListener::~VsockListener() { finish(); }

std::optional<UniqueFd> VsockListener::next(std::stop_token stop) {
  while (true) {
    int listenFd;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return std::nullopt;
      listenFd = socket_.get();
    }
    if (stop.stop_requested()) return std::nullopt;
    // The stop callback and finish() both wake the poll through the eventfd; finish() leaves it
    // readable for good, so every waiter sees it before it looks at the closed socket.
    std::stop_callback onStop(stop, [this] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    });
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll(" + path_.string() + ")");
    }
    if (fds[1].revents) {
      std::lock_guard lock(mutex_);
      if (finished_) return std::nullopt;
      // Woken by a stop request: consume the wake-up so that later waits are not cut short.
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
      if (stop.stop_requested()) return std::nullopt;
      continue;
    }
    std::lock_guard lock(mutex_);
    if (finished_) return std::nullopt;
    const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      throw std::system_error(errno, std::generic_category(), "accept(" + path_.string() + ")");
    }
    // Callers get an ordinary blocking stream, as from a vsock connection.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return UniqueFd(fd);
  }
}

void VsockListener::finish() noexcept {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  // Closing the listening socket resets every connection still queued on it.
  socket_.reset();
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

bool VsockListener::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace boxhaven
