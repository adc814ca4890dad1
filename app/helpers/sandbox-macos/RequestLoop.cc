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

RequestLoop::RequestLoop(Helper& helper, Output& out, Dispatch dispatch,
                         std::size_t maxRequestThreads)
    : helper_(helper),
      out_(out),
      dispatch_(dispatch),
      maxRequestThreads_(std::max<std::size_t>(1, maxRequestThreads)),
      delivery_(dispatch == Dispatch::concurrent ? Output::Delivery::queue
                                                 : Output::Delivery::wait),
      threads_(std::make_shared<Threads>()) {
  threads_->limit = maxRequestThreads_;
}

void RequestLoop::serveLine(std::string_view line) {
  if (line.empty()) return;
  JSON value;
  try {
    value = JSON::parse(repairUTF8(line));
  } catch (const std::exception& e) {
    out_.failWithoutId(std::string("bad request: ") + e.what(), delivery_);
    return;
  }
  const Helper::Scheduling scheduling = Helper::schedulingOf(value);
  if (dispatch_ == Dispatch::inline_ || scheduling == Helper::Scheduling::atOnce) {
    helper_.handle(value, helper_.admit(), delivery_);
    return;
  }
  startOrQueue(std::make_shared<Admitted>(Admitted{std::move(value), helper_.admit()}),
               scheduling == Helper::Scheduling::onThread);
}

void RequestLoop::startOrQueue(std::shared_ptr<Admitted> request, bool mayQueue) {
  {
    std::lock_guard guard(threads_->lock);
    if (mayQueue && threads_->running >= maxRequestThreads_) {
      threads_->waiting.push_back(std::move(request));
      return;
    }
    ++threads_->running;
  }
  try {
    std::thread(&RequestLoop::serveThenWaiting, std::ref(helper_), threads_, request).detach();
    return;
  } catch (const std::system_error&) {
    // No thread to be had (resource limits).
  }
  bool queued = false;
  {
    std::lock_guard guard(threads_->lock);
    --threads_->running;
    // A running thread will take it when it is done; with none running, nobody would.
    if (mayQueue && threads_->running > 0) {
      threads_->waiting.push_back(request);
      queued = true;
    }
  }
  if (!queued) helper_.handle(request->value, std::move(request->ticket), delivery_);
}

void RequestLoop::serveThenWaiting(Helper& helper, const std::shared_ptr<Threads>& threads,
                                   std::shared_ptr<Admitted> request) {
  while (request) {
    // Replies are queued too: a request's thread is free as soon as its work is done, whatever
    // the reader of stdout does. (Output events still wait: they are the relays' backpressure.)
    helper.handle(request->value, std::move(request->ticket), Output::Delivery::queue);
    request.reset();
    std::lock_guard guard(threads->lock);
    // Threads of their own (kill, shutdown) count as running, so a pool thread only takes more
    // work while the pool is within its bound.
    if (threads->closed || threads->waiting.empty() || threads->running > threads->limit) {
      --threads->running;
      return;
    }
    request = std::move(threads->waiting.front());
    threads->waiting.pop_front();
  }
}

std::size_t RequestLoop::runningThreads() const {
  std::lock_guard guard(threads_->lock);
  return threads_->running;
}

void RequestLoop::serveLineSafely(std::string_view line) {
  try {
    serveLine(line);
  } catch (...) {
    // Out of memory for this line; the loop goes on with the next one.
  }
}

void RequestLoop::finish() {
  // From here on nothing may wait for a reader that has stopped taking lines.
  out_.close(Helper::kExitStallLimit);
  std::deque<std::shared_ptr<Admitted>> dropped;
  {
    std::lock_guard guard(threads_->lock);
    threads_->closed = true;
    dropped.swap(threads_->waiting);
  }
  // Requests that never got a thread are cut off like those still running at exit; their
  // tickets go with them.
  dropped.clear();
  helper_.waitForAdmitted();
  helper_.stopAll();
  out_.drain();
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
          out_.failWithoutId(
              "bad request: line longer than " + std::to_string(kMaxLineBytes) + " bytes",
              delivery_);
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
  finish();
}

}  // namespace corvex
