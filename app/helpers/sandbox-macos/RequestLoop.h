// Reading request lines from stdin and starting one thread per request.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/helpers/sandbox-macos/Helper.h"
#include "app/helpers/sandbox-macos/Output.h"

namespace corvex {

/// Frames stdin into lines and hands each to the Helper.
class RequestLoop {
 public:
  /// Longest line accepted; a longer one is answered as unreadable and skipped up to its end.
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

  /// How a parsed request runs: on a thread of its own (the helper), or on the caller's thread
  /// (tests and the fuzzer).
  enum class Dispatch { concurrent, inline_ };

  RequestLoop(Helper& helper, Output& out, Dispatch dispatch = Dispatch::concurrent)
      : helper_(helper), out_(out), dispatch_(dispatch) {}

  /// Serves lines read from `fd` until end of input or a read error (reported on stderr), then
  /// lets admitted requests settle and stops every sandbox. Returns when that is done; the
  /// caller then exits with status 0.
  void run(int fd);

  /// Serves one line (its line feed and a carriage return before it already removed): nothing
  /// for an empty line; the unreadable-line reply, written before returning, for bytes that are
  /// not one JSON document; otherwise the request is handed to the Helper. Ill-formed UTF-8 is
  /// read as U+FFFD.
  void serveLine(std::string_view line);

 private:
  void serveLineSafely(std::string_view line);

  Helper& helper_;
  Output& out_;
  const Dispatch dispatch_;
};

}  // namespace corvex
