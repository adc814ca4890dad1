#include "app/helpers/sandbox-macos/Base64.h"

#include <gtest/gtest.h>

namespace corvex {
namespace {

TEST(Base64Test, StandardVectorsBothWays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\0", 3), "+/8A"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text), bytes);
  }
  const std::string large(100000, '\x5a');
  EXPECT_EQ(base64Encode(large).find('\n'), std::string::npos);
  EXPECT_EQ(base64Decode(base64Encode(large)), large);
}

// Every 12-bit group the encoder looks up whole, against the alphabet character by character.
TEST(Base64Test, EveryThreeByteGroup) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::string expected;
  for (std::uint32_t v = 0; v < (1u << 24); v += 4093) {
    bytes += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    for (int shift : {18, 12, 6, 0}) expected += kAlphabet[(v >> shift) & 63];
  }
  for (std::uint32_t v = 0; v < 4096; ++v) {  // both halves of a group over every 12 bits
    const std::uint32_t group = v << 12 | (4095 - v);
    bytes += {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
    for (int shift : {18, 12, 6, 0}) expected += kAlphabet[(group >> shift) & 63];
  }
  EXPECT_EQ(base64Encode(bytes), expected);
  std::string escaped;
  appendBase64JSONString(bytes, escaped);
  std::string slashes;
  for (char c : expected) (c == '/' ? slashes += "\\/" : slashes += c);
  EXPECT_EQ(escaped, slashes);
}

TEST(Base64Test, DecodingIsStrict) {
  for (const std::string text : {"Zg", "Zg=", "Zg==\n", " Zg==", "Zm9v\nYmFy", "Z===", "Zg==Zg==",
                                 "Zm9-", "Zm9_", "=Zg=", "Zg=a", "Zm 9v", "Zm9v====="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64Decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace corvex
