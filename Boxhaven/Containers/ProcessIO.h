// How process input and output cross between the runtime and its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace boxhaven {

/// Input for a process's standard input, as a sequence of chunks.
class ReaderStream {
 public:
  virtual ~ReaderStream() = default;
  /// The next chunk, blocking until one is there; none when input is over or `stop` is requested.
  /// A chunk is never empty.
  virtual std::optional<std::vector<std::uint8_t>> next(std::stop_token stop) = 0;
};

/// Receives a process's output, one chunk per call.
class Writer {
 public:
  virtual ~Writer() = default;
  /// Takes one chunk of output; the bytes are only valid during the call. Throws on failure.
  virtual void write(std::span<const std::uint8_t> chunk) = 0;
  /// Ends the output. The process layer never calls it; the owner of the writer does.
  virtual void close() = 0;
};

}  // namespace boxhaven
