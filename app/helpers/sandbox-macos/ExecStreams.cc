#include "app/helpers/sandbox-macos/ExecStreams.h"

#include "app/helpers/sandbox-macos/Base64.h"

namespace corvex {

void StreamWriter::write(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) return;
  const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  JSON::Object event{{"id", JSON(id_)}, {"event", JSON(name_)}, {"data_b64", JSON(base64Encode(bytes))}};
  out_.writeLine(JSON(std::move(event)));
}

std::optional<std::vector<std::uint8_t>> BytesReader::next(std::stop_token stop) {
  if (given_ || stop.stop_requested()) return std::nullopt;
  given_ = true;
  if (data_.empty()) return std::nullopt;
  return std::move(data_);
}

}  // namespace corvex
