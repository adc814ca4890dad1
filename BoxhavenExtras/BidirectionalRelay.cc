#include "BoxhavenExtras/BidirectionalRelay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace boxhaven {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

// One direction: bytes read from `from` wait in `buffer` until `to` takes them.
struct Direction {
  int from;
  int to;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kBufferSize);
  std::size_t offset = 0;
  std::size_t length = 0;
  bool ended = false;

  bool pending() const { return offset < length; }

  // Ends the direction; the reader on the other side sees end of file.
  void end() {
    ended = true;
    ::shutdown(to, SHUT_WR);
  }
};

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    throw std::system_error(errno, std::generic_category(), "fcntl(O_NONBLOCK)");
  }
}

}  // namespace

BidirectionalRelay::BidirectionalRelay(int fd1, int fd2, Logger* log) : fds_{fd1, fd2}, log_(log) {}

BidirectionalRelay::~BidirectionalRelay() {
  stop();
  closeSockets();
  if (wake_ >= 0) ::close(wake_);
}

void BidirectionalRelay::closeSockets() noexcept {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void BidirectionalRelay::start(std::function<void()> onCompletion) {
  {
    std::lock_guard guard(mutex_);
    if (started_) throw std::system_error(EALREADY, std::generic_category(), "relay already started");
  }
  setNonBlocking(fds_[0]);
  setNonBlocking(fds_[1]);
  std::lock_guard join(joinMutex_);
  if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  onCompletion_ = std::move(onCompletion);
  thread_ = std::thread([this] { run(); });
  std::lock_guard guard(mutex_);
  started_ = true;
}

void BidirectionalRelay::run() {
  Direction forward{fds_[0], fds_[1]};
  Direction backward{fds_[1], fds_[0]};
  Direction* directions[2] = {&forward, &backward};
  bool stopped = false;
  while (!stopped && !(forward.ended && backward.ended)) {
    // Each direction waits either to write what it holds or to read more, never both: a slow
    // reader holds back its writer instead of growing a buffer.
    pollfd fds[3];
    int index[2] = {-1, -1};
    nfds_t count = 0;
    fds[count++] = {wake_, POLLIN, 0};
    for (int d = 0; d < 2; ++d) {
      Direction& dir = *directions[d];
      if (dir.ended) continue;
      index[d] = static_cast<int>(count);
      fds[count++] = dir.pending() ? pollfd{dir.to, POLLOUT, 0} : pollfd{dir.from, POLLIN, 0};
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      if (log_) log_->error("relay poll failed: " + std::system_category().message(errno));
      break;
    }
    if (fds[0].revents) {
      stopped = true;
      break;
    }
    for (int d = 0; d < 2; ++d) {
      Direction& dir = *directions[d];
      if (index[d] < 0 || fds[index[d]].revents == 0) continue;
      if (!dir.pending()) {
        const ssize_t n = ::read(dir.from, dir.buffer.get(), kBufferSize);
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          dir.end();
          continue;
        }
        if (n == 0) {
          dir.end();
          continue;
        }
        dir.offset = 0;
        dir.length = static_cast<std::size_t>(n);
      }
      // Written at once when the other side has room, else on its next POLLOUT.
      while (dir.pending()) {
        const ssize_t n = ::send(dir.to, dir.buffer.get() + dir.offset, dir.length - dir.offset, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) {
            // The other side stopped reading: nothing more can go this way.
            dir.offset = dir.length = 0;
            dir.end();
          }
          break;
        }
        dir.offset += static_cast<std::size_t>(n);
        std::lock_guard guard(mutex_);
        copied_[d] += static_cast<std::size_t>(n);
      }
    }
  }
  closeSockets();
  if (onCompletion_) onCompletion_();
  {
    std::lock_guard guard(mutex_);
    completed_ = true;
  }
  completedChanged_.notify_all();
}

void BidirectionalRelay::stop() noexcept {
  std::lock_guard join(joinMutex_);
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BidirectionalRelay::waitForCompletion() {
  std::unique_lock guard(mutex_);
  completedChanged_.wait(guard, [this] { return !started_ || completed_; });
}

std::size_t BidirectionalRelay::bytesForward() const {
  std::lock_guard guard(mutex_);
  return copied_[0];
}

std::size_t BidirectionalRelay::bytesBackward() const {
  std::lock_guard guard(mutex_);
  return copied_[1];
}

}  // namespace boxhaven
