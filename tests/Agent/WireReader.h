// A minimal reader of the protobuf wire format, so that tests check bytes on the wire rather than
// what the generated classes think they hold.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace boxhaven::testing {

struct WireField {
  std::uint32_t number = 0;
  int wireType = 0;          // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  std::uint64_t varint = 0;  // wire types 0, 1, 5
  std::string bytes;         // wire type 2
};

class WireMessage {
 public:
  explicit WireMessage(const std::string& data) {
    size_t pos = 0;
    while (pos < data.size()) {
      const std::uint64_t key = readVarint(data, pos);
      WireField field;
      field.number = static_cast<std::uint32_t>(key >> 3);
      field.wireType = static_cast<int>(key & 7);
      switch (field.wireType) {
        case 0:
          field.varint = readVarint(data, pos);
          break;
        case 1:
          field.varint = readFixed(data, pos, 8);
          break;
        case 5:
          field.varint = readFixed(data, pos, 4);
          break;
        case 2: {
          const auto length = readVarint(data, pos);
          if (pos + length > data.size()) throw std::runtime_error("truncated field");
          field.bytes = data.substr(pos, length);
          pos += length;
          break;
        }
        default:
          throw std::runtime_error("unsupported wire type " + std::to_string(field.wireType));
      }
      fields_.push_back(std::move(field));
    }
  }

  const std::vector<WireField>& fields() const { return fields_; }

  std::vector<std::uint32_t> numbers() const {
    std::vector<std::uint32_t> out;
    for (const auto& f : fields_) out.push_back(f.number);
    return out;
  }

  bool has(std::uint32_t number) const { return count(number) > 0; }

  size_t count(std::uint32_t number) const {
    size_t n = 0;
    for (const auto& f : fields_) n += f.number == number;
    return n;
  }

  const WireField& field(std::uint32_t number) const {
    for (const auto& f : fields_) {
      if (f.number == number) return f;
    }
    throw std::runtime_error("no field " + std::to_string(number));
  }

  std::uint64_t varint(std::uint32_t number) const { return field(number).varint; }
  std::string string(std::uint32_t number) const { return field(number).bytes; }
  WireMessage message(std::uint32_t number) const { return WireMessage(field(number).bytes); }

  std::vector<std::string> strings(std::uint32_t number) const {
    std::vector<std::string> out;
    for (const auto& f : fields_) {
      if (f.number == number) out.push_back(f.bytes);
    }
    return out;
  }

  /// The varints of a packed repeated field held in one length-delimited run.
  static std::vector<std::uint64_t> packed(const std::string& run) {
    std::vector<std::uint64_t> out;
    size_t pos = 0;
    while (pos < run.size()) out.push_back(readVarint(run, pos));
    return out;
  }

  static std::uint64_t readVarint(const std::string& data, size_t& pos) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= data.size()) throw std::runtime_error("truncated varint");
      const auto byte = static_cast<std::uint8_t>(data[pos++]);
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    throw std::runtime_error("varint too long");
  }

 private:
  static std::uint64_t readFixed(const std::string& data, size_t& pos, int width) {
    if (pos + width > data.size()) throw std::runtime_error("truncated fixed field");
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      value |= std::uint64_t{static_cast<std::uint8_t>(data[pos + i])} << (8 * i);
    }
    pos += width;
    return value;
  }

  std::vector<WireField> fields_;
};

}  // namespace boxhaven::testing
