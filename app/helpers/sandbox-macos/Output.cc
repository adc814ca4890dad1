#include "app/helpers/sandbox-macos/Output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace corvex {

namespace {
using Clock = std::chrono::steady_clock;

// How often a write that waits for the reader looks whether it should give up.
constexpr int kPollSliceMs = 100;
}  // namespace

Output::~Output() {
  // Lines still queued go out while the reader takes them, and are dropped once it stops.
  close(std::chrono::milliseconds(0));
  {
    std::lock_guard guard(queueLock_);
    stopping_ = true;
  }
  queueChanged_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Output::setFailureHandler(FailureHandler handler) { onFailure_ = std::move(handler); }

void Output::failed(const std::system_error& error) {
  abandoned_ = true;
  if (onFailure_) std::call_once(failureOnce_, [&] { onFailure_(error); });
}

void Output::writeDocument(const std::string& document) {
  std::optional<std::system_error> failure;
  {
    std::lock_guard guard(lock_);
    if (abandoned_) return;
    // A blocking descriptor only gets as much as a pipe takes without waiting once poll said it
    // has room, so no write can outlast a close() below.
    const int flags = ::fcntl(fd_, F_GETFL);
    const bool nonBlocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
    std::size_t done = 0;
    Clock::time_point lastProgress = Clock::now();
    while (done < document.size()) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, kPollSliceMs);
      if (ready < 0 && errno != EINTR) {
        failure.emplace(errno, std::generic_category(), "write(stdout)");
        break;
      }
      if (ready <= 0) {
        if (closing_ &&
            Clock::now() - lastProgress >= std::chrono::milliseconds(closingStallMs_.load())) {
          abandoned_ = true;
          return;
        }
        continue;
      }
      const std::size_t left = document.size() - done;
      const std::size_t chunk = nonBlocking ? left : std::min<std::size_t>(left, PIPE_BUF);
      const ssize_t n = ::write(fd_, document.data() + done, chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        failure.emplace(errno, std::generic_category(), "write(stdout)");
        break;
      }
      done += static_cast<std::size_t>(n);
      lastProgress = Clock::now();
    }
  }
  if (failure) failed(*failure);
}

void Output::writeQueued() {
  std::unique_lock guard(queueLock_);
  while (true) {
    queueChanged_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::string document = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    guard.unlock();
    writeDocument(document);
    guard.lock();
    writing_ = false;
    queueChanged_.notify_all();
  }
}

void Output::writeLine(const JSON& value, Delivery delivery) {
  if (abandoned_) return;
  std::optional<std::string> document = value.serialize();
  if (!document) return;
  document->push_back('\n');
  writeSerialized(std::move(*document), delivery);
}

void Output::writeSerialized(std::string line, Delivery delivery) {
  if (abandoned_) return;
  std::optional<std::string> document(std::move(line));
  if (delivery == Delivery::queue) {
    std::unique_lock guard(queueLock_);
    if (!writer_.joinable()) {
      try {
        writer_ = std::thread([this] { writeQueued(); });
      } catch (const std::system_error&) {
        // No thread to be had: this line is written here, and the next one tries again.
        guard.unlock();
        writeDocument(*document);
        return;
      }
    }
    queue_.push_back(std::move(*document));
    guard.unlock();
    queueChanged_.notify_all();
    return;
  }
  writeDocument(*document);
}

void Output::reply(std::int64_t id, JSON::Object result, Delivery delivery) {
  result.insert_or_assign("id", JSON(id));
  result.insert_or_assign("ok", JSON(true));
  writeLine(JSON(std::move(result)), delivery);
}

void Output::fail(std::int64_t id, std::string_view message, Delivery delivery) {
  writeLine(JSON(JSON::Object{{"id", JSON(id)}, {"ok", JSON(false)}, {"error", JSON(message)}}),
            delivery);
}

void Output::failWithoutId(std::string_view message, Delivery delivery) {
  writeLine(JSON(JSON::Object{{"ok", JSON(false)}, {"error", JSON(message)}}), delivery);
}

void Output::close(std::chrono::milliseconds stallLimit) {
  closingStallMs_ = stallLimit.count();
  closing_ = true;
}

void Output::drain() {
  std::unique_lock guard(queueLock_);
  queueChanged_.wait(guard, [&] { return queue_.empty() && !writing_; });
}

}  // namespace corvex
