#include "app/helpers/sandbox-macos/Output.h"

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <optional>

namespace corvex {

namespace {
// Writes all of both buffers, waiting when the descriptor is non-blocking and full.
void writeFully(int fd, std::string_view document) {
  char newline = '\n';
  iovec parts[2] = {{const_cast<char*>(document.data()), document.size()}, {&newline, 1}};
  iovec* next = parts;
  int count = 2;
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "write(stdout)");
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}
}  // namespace

void Output::setFailureHandler(FailureHandler handler) { onFailure_ = std::move(handler); }

void Output::writeLine(const JSON& value) {
  const std::optional<std::string> document = value.serialize();
  if (!document) return;
  std::optional<std::system_error> failure;
  {
    std::lock_guard guard(lock_);
    try {
      writeFully(fd_, *document);
    } catch (const std::system_error& e) {
      failure = e;
    }
  }
  if (failure && onFailure_) std::call_once(failureOnce_, [&] { onFailure_(*failure); });
}

void Output::reply(std::int64_t id, JSON::Object result) {
  result.insert_or_assign("id", JSON(id));
  result.insert_or_assign("ok", JSON(true));
  writeLine(JSON(std::move(result)));
}

void Output::fail(std::int64_t id, std::string_view message) {
  writeLine(JSON(JSON::Object{{"id", JSON(id)}, {"ok", JSON(false)}, {"error", JSON(message)}}));
}

void Output::failWithoutId(std::string_view message) {
  writeLine(JSON(JSON::Object{{"ok", JSON(false)}, {"error", JSON(message)}}));
}

}  // namespace corvex
