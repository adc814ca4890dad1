#include "app/helpers/sandbox-macos/ExecStreams.h"

#include "app/helpers/sandbox-macos/Base64.h"

namespace corvex {

StreamWriter::StreamWriter(std::int64_t id, std::string name, Output& out)
    : id_(id), name_(std::move(name)), out_(out) {
  constexpr std::string_view kMark = "\x01";
  JSON::Object event{{"id", JSON(id_)}, {"event", JSON(name_)}, {"data_b64", JSON(std::string(kMark))}};
  const std::string line = JSON(std::move(event)).serialize().value_or("");
  // The writer sorts keys, so the first escaped mark in the line is the data's.
  const std::string escapedMark = JSON(std::string(kMark)).serialize().value_or("");
  const std::string_view inner = std::string_view(escapedMark).substr(1, escapedMark.size() - 2);
  const auto at = line.find(inner);
  prefix_ = line.substr(0, at);
  suffix_ = line.substr(at + inner.size()) + "\n";
}

void StreamWriter::write(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  std::string line;
  line.reserve(prefix_.size() + (bytes.size() + 2) / 3 * 8 + suffix_.size());
  line += prefix_;
  appendBase64JSONString(bytes, line);
  line += suffix_;
  out_.writeSerialized(std::move(line));
}

std::optional<std::vector<std::uint8_t>> BytesReader::next(std::stop_token stop) {
  if (given_ || stop.stop_requested()) return std::nullopt;
  given_ = true;
  if (data_.empty()) return std::nullopt;
  return std::move(data_);
}

}  // namespace corvex
