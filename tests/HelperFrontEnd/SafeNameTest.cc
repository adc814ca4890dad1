#include "app/helpers/sandbox-macos/SafeName.h"

#include <gtest/gtest.h>

namespace corvex {
namespace {

TEST(SafeNameTest, KeepsOnlyPlainCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docker.io/library/alpine:3.19", "docker.io_library_alpine_3.19"},
      {"localhost:5000/a_b-c@sha256:ab12", "localhost_5000_a_b-c_sha256_ab12"},
      {"a\r\nb", "a_b"},                                      // a CR LF pair is one character
      {"a\n\rb", "a__b"},                                     // the other order is two
      {"caf\xC3\xA9", "caf_"},                                // precomposed é
      {"cafe\xCC\x81x", "caf_x"},                             // e + combining acute: one character
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "_"},  // emoji ZWJ sequence
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "_"},              // a flag: two regional indicators
      {std::string("a\0b", 3), "a_b"},
      {"..", "__"},
      {".", "_"},
      {"...", "..."},
      {"a b", "a_b"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(safeName(reference), expected);
  }
}

}  // namespace
}  // namespace corvex
