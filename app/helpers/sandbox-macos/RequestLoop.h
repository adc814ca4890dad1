// Reading request lines from stdin and handing each to a request thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/helpers/sandbox-macos/Helper.h"
#include "app/helpers/sandbox-macos/Output.h"

namespace corvex {

/// Frames stdin into lines and hands each to the Helper.
///
/// The loop never waits for a request nor for stdout. Requests that are answered without waiting
/// (probe, kill, image_cached, malformed ones) are served on the loop's own thread. Every reply is
/// queued for the Output's writer thread, so no thread waits for the reader to take a reply.
/// Every other request runs on a request thread; at most
/// `maxRequestThreads` of them run at once, and requests beyond that wait in order for the next
/// free one (shutdown excepted, which always gets a thread). So a reader that stops taking stdout
/// costs a bounded number of threads, and a kill never waits behind long-running execs.
class RequestLoop {
 public:
  /// Longest line accepted; a longer one is answered as unreadable and skipped up to its end.
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
  /// Request threads running at once; generous, since execs hold theirs for their whole run.
  static constexpr std::size_t kMaxRequestThreads = 256;

  /// How a parsed request runs: as above (the helper), or everything on the caller's thread with
  /// every line written before serveLine returns (tests and the fuzzer).
  enum class Dispatch { concurrent, inline_ };

  RequestLoop(Helper& helper, Output& out, Dispatch dispatch = Dispatch::concurrent,
              std::size_t maxRequestThreads = kMaxRequestThreads);

  /// Serves lines read from `fd` until end of input or a read error (reported on stderr). Then
  /// drops requests still waiting for a thread, lets admitted requests settle, stops every
  /// sandbox and writes what is queued, never waiting more than Helper::kExitStallLimit for a
  /// reader that takes no bytes. Returns when that is done; the caller then exits with status 0.
  void run(int fd);

  /// Serves one line (its line feed and a carriage return before it already removed): nothing
  /// for an empty line; the unreadable-line reply for bytes that are not one JSON document;
  /// otherwise the request is handed to the Helper. Ill-formed UTF-8 is read as U+FFFD.
  void serveLine(std::string_view line);

  /// Request threads running now; they may outlive the call that started them.
  std::size_t runningThreads() const;

 private:
  struct Admitted {
    JSON value;
    RequestTicket ticket;
  };
  // Shared with the request threads, which may outlive a loop that is not run to its end.
  struct Threads {
    std::mutex lock;
    std::size_t running = 0;                        // guarded by lock
    std::deque<std::shared_ptr<Admitted>> waiting;  // guarded by lock
    bool closed = false;                            // guarded by lock: no request starts any more
    std::size_t limit = 1;  // threads that may serve queued requests; set once at construction
  };

  void serveLineSafely(std::string_view line);
  void startOrQueue(std::shared_ptr<Admitted> request, bool mayQueue);
  static void serveThenWaiting(Helper& helper, const std::shared_ptr<Threads>& threads,
                               std::shared_ptr<Admitted> request);
  void finish();

  Helper& helper_;
  Output& out_;
  const Dispatch dispatch_;
  const std::size_t maxRequestThreads_;
  const Output::Delivery delivery_;  // of the lines this thread writes
  std::shared_ptr<Threads> threads_;
};

}  // namespace corvex
