#include "app/helpers/sandbox-macos/Base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace corvex {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = makeDecodeTable();

// Two characters for every 12 bits, so the encoder looks up twice per three bytes.
struct PairTable {
  std::array<std::array<char, 2>, 4096> text;
  std::array<bool, 4096> hasSlash;
};
constexpr PairTable makePairTable() {
  PairTable table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    table.text[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    table.hasSlash[i] = table.text[i][0] == '/' || table.text[i][1] == '/';
  }
  return table;
}
constexpr PairTable kPairs = makePairTable();
}  // namespace

namespace {
// Writes the encoding of `bytes` at `out` and returns the end. With `escapeSlash`, every "/" is
// written as "\/", the form the line protocol's JSON writer gives it inside a string.
template <bool escapeSlash>
char* encodeInto(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 3 * 3;
  auto put = [&out](std::uint32_t sextet) {
    const char c = kAlphabet[sextet];
    if constexpr (escapeSlash) {
      if (c == '/') *out++ = '\\';
    }
    *out++ = c;
  };
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    if (!escapeSlash || !(kPairs.hasSlash[v >> 12] | kPairs.hasSlash[v & 4095])) {
      std::memcpy(out, kPairs.text[v >> 12].data(), 2);
      std::memcpy(out + 2, kPairs.text[v & 4095].data(), 2);
      out += 4;
      continue;
    }
    put(v >> 18);
    put((v >> 12) & 63);
    put((v >> 6) & 63);
    put(v & 63);
  }
  const std::size_t rest = bytes.size() - whole;
  if (rest != 0) {
    const std::uint32_t v = std::uint32_t{in[whole]} << 16 | (rest == 2 ? std::uint32_t{in[whole + 1]} << 8 : 0);
    put(v >> 18);
    put((v >> 12) & 63);
    if (rest == 2) {
      put((v >> 6) & 63);
    } else {
      *out++ = '=';
    }
    *out++ = '=';
  }
  return out;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  encodeInto<false>(bytes, out.data());
  return out;
}

void appendBase64JSONString(std::string_view bytes, std::string& out) {
  const std::size_t at = out.size();
  // Every character may be an escaped "/" at worst.
  out.resize(at + (bytes.size() + 2) / 3 * 8);
  out.resize(static_cast<std::size_t>(encodeInto<true>(bytes, out.data() + at) - out.data()));
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    if (last) {
      if (text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k >= 4 - padding) {
        v <<= 6;
        continue;
      }
      const std::int8_t d = kDecode[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;  // also catches "=" anywhere but the padding
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    // Bits of the last character beyond the last whole byte are dropped, not checked.
    out += static_cast<char>(v >> 16);
    if (padding < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace corvex
