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

TEST(Base64Test, DecodingIsStrict) {
  for (const std::string text : {"Zg", "Zg=", "Zg==\n", " Zg==", "Zm9v\nYmFy", "Z===", "Zg==Zg==",
                                 "Zm9-", "Zm9_", "=Zg=", "Zg=a", "Zm 9v", "Zm9v====="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64Decode(text), std::nullopt);
  }
}

}  // namespace
}  // namespace corvex
