#include "app/helpers/sandbox-macos/Fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/helpers/sandbox-macos/HelperError.h"

namespace corvex {
namespace {

std::string requireError(const std::string& request, const std::string& key) {
  try {
    requireString(JSON::parse(request), key);
  } catch (const HelperError& e) {
    return e.description();
  }
  return "";
}

TEST(FieldsTest, RequireString) {
  EXPECT_EQ(requireString(JSON::parse(R"({"op":"pull","image":"a"})"), "image"), "a");
  EXPECT_EQ(requireError(R"({"op":"pull"})", "image"), "pull needs image");
  EXPECT_EQ(requireError(R"({"op":"pull","image":""})", "image"), "pull needs image");
  EXPECT_EQ(requireError(R"({"op":"pull","image":1})", "image"), "pull needs image");
  EXPECT_EQ(requireError(R"({"op":"ensure_kernel"})", "url"), "ensure_kernel needs url");
  EXPECT_EQ(requireError(R"({"op":3})", "image"), "request needs image");
  EXPECT_EQ(requireError(R"({"IMAGE":"a","op":"pull"})", "image"), "pull needs image");
}

TEST(FieldsTest, StringArray) {
  EXPECT_EQ(stringArray(nullptr), std::nullopt);
  const JSON mixed = JSON::parse(R"(["a",1,"b",null,["c"]])");
  EXPECT_EQ(stringArray(&mixed), (std::vector<std::string>{"a", "b"}));
  const JSON text = JSON::parse(R"("a")");
  EXPECT_EQ(stringArray(&text), std::nullopt);
  const JSON empty = JSON::parse("[]");
  EXPECT_EQ(stringArray(&empty), std::vector<std::string>{});
}

TEST(FieldsTest, IntegersTruncateTowardZeroWithin64Bits) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::optional<std::int64_t>>> cases = {
      {2.9, 2},
      {-1.5, -1},
      {0.0, 0},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {9223372036854774784.0, 9223372036854774784},
      {9223372036854775808.0, std::nullopt},
      {-9223372036854777856.0, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(truncateToInt64(value), expected);
  }
}

TEST(FieldsTest, OptionalInteger) {
  const JSON request = JSON::parse(R"({"op":"create","cpus":2.9,"memory_mb":"x","big":1e300})");
  EXPECT_EQ(optionalInteger(request, "cpus", 4), 2);
  EXPECT_EQ(optionalInteger(request, "memory_mb", 2048), 2048);
  EXPECT_EQ(optionalInteger(request, "absent", 7), 7);
  try {
    optionalInteger(request, "big", 0);
    FAIL();
  } catch (const HelperError& e) {
    EXPECT_EQ(e.description(), "create big is out of range");
  }
}

TEST(FieldsTest, HelperErrorPrintsItsTextUnchanged) {
  const HelperError error("a \"text\" (cause: none)");
  EXPECT_STREQ(error.what(), "a \"text\" (cause: none)");
  EXPECT_EQ(error.description(), "a \"text\" (cause: none)");
}

}  // namespace
}  // namespace corvex
