// The adapters between an exec's process streams and the line protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Boxhaven/Containers/ProcessIO.h"
#include "app/helpers/sandbox-macos/Output.h"

namespace corvex {

/// One output stream of one exec: every chunk becomes one event line
/// {"id": id, "event": name, "data_b64": base64(chunk)}, written whole under the Output's lock.
/// Callable from any thread; touches no helper state.
class StreamWriter final : public boxhaven::Writer {
 public:
  StreamWriter(std::int64_t id, std::string name, Output& out);

  /// Writes one event for a non-empty chunk; returns once the line is written.
  void write(std::span<const std::uint8_t> chunk) override;
  /// Nothing to end: the exec's reply follows on its own.
  void close() override {}

  std::int64_t id() const noexcept { return id_; }
  const std::string& name() const noexcept { return name_; }

 private:
  const std::int64_t id_;
  const std::string name_;
  Output& out_;
  // The serialised event with empty data, split where the data goes: the line of a chunk is
  // prefix_ + its base64 (as the JSON writer escapes it) + suffix_, built without a JSON value.
  std::string prefix_;
  std::string suffix_;
};

/// The stdin of one exec: its bytes once (when there are any), then end of input. Never waits.
class BytesReader final : public boxhaven::ReaderStream {
 public:
  explicit BytesReader(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
  std::optional<std::vector<std::uint8_t>> next(std::stop_token stop) override;

 private:
  std::vector<std::uint8_t> data_;
  bool given_ = false;
};

}  // namespace corvex
