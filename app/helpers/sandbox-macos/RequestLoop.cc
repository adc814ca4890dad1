#include "app/helpers/sandbox-macos/RequestLoop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace corvex {

namespace {
void writeToStderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

void RequestLoop::serveLine(std::string_view line) {
  if (line.empty()) return;
  JSON value;
  try {
    value = JSON::parse(repairUTF8(line));
  } catch (const std::exception& e) {
    out_.failWithoutId(std::string("bad request: ") + e.what());
    return;
  }
  struct Admitted {
    JSON value;
    RequestTicket ticket;
  };
  auto request = std::make_shared<Admitted>(Admitted{std::move(value), helper_.admit()});
  if (dispatch_ == Dispatch::concurrent) {
    try {
      std::thread([&helper = helper_, request] {
        helper.handle(request->value, std::move(request->ticket));
      }).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to be had (resource limits): serve it here rather than drop it.
    }
  }
  helper_.handle(request->value, std::move(request->ticket));
}

void RequestLoop::serveLineSafely(std::string_view line) {
  try {
    serveLine(line);
  } catch (...) {
    // Out of memory for this line; the loop goes on with the next one.
  }
}

void RequestLoop::run(int fd) {
  std::string pending;    // bytes of the line being read
  bool skipping = false;  // inside a line that was too long, until its line feed
  char chunk[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      writeToStderr(std::string("corvex-sandbox-helper: stdin: ") + std::strerror(errno) + "\n");
      break;
    }
    if (n == 0) {
      // A last line without a line feed is still a line.
      if (!skipping) serveLineSafely(pending);
      break;
    }
    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      const std::size_t feed = data.find('\n');
      const std::string_view part = data.substr(0, feed);
      if (!skipping) {
        pending.append(part);
        if (pending.size() > kMaxLineBytes) {
          out_.failWithoutId("bad request: line longer than " + std::to_string(kMaxLineBytes) +
                             " bytes");
          pending.clear();
          pending.shrink_to_fit();
          skipping = true;
        }
      }
      if (feed == std::string_view::npos) break;
      data.remove_prefix(feed + 1);
      if (skipping) {
        skipping = false;
        continue;
      }
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      serveLineSafely(pending);
      pending.clear();
    }
  }
  helper_.waitForAdmitted();
  helper_.stopAll();
}

}  // namespace corvex
