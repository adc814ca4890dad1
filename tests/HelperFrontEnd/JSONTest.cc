// The JSON value's reading and writing rules.
#include "app/helpers/sandbox-macos/JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvex {
namespace {

TEST(JSONTest, WritingRules) {
  struct Case {
    std::string name;
    JSON value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"integral number", JSON(12.0), "12"},
      {"negative integral", JSON(-1.0), "-1"},
      {"negative zero", JSON(-0.0), "0"},
      {"largest integer form", JSON(9007199254740991.0), "9007199254740991"},
      {"1e16 is beyond integer form", JSON(1e16), "1e+16"},
      {"fraction", JSON(1.5), "1.5"},
      {"shortest round trip", JSON(0.1), "0.1"},
      {"bools", JSON(JSON::Array{JSON(true), JSON(false)}), "[true,false]"},
      {"null", JSON(), "null"},
      {"slash escaped", JSON("a/b"), R"("a\/b")"},
      {"quote and backslash", JSON("\"\\"), R"("\"\\")"},
      {"short escapes", JSON("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
      {"other control characters", JSON(std::string("\x01\x1f\0", 3)), R"("\u0001\u001f\u0000")"},
      {"DEL and non-ASCII as is", JSON("\x7f\xC3\xA9\xF0\x9F\x98\x80"),
       "\"\x7f\xC3\xA9\xF0\x9F\x98\x80\""},
      {"compact nesting", JSON(JSON::Object{{"a", JSON(JSON::Array{JSON(1), JSON::Object{}})}}),
       R"({"a":[1,{}]})"},
      {"empty containers", JSON(JSON::Array{JSON(JSON::Array{}), JSON(JSON::Object{})}), "[[],{}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.serialize(), c.expected);
  }
}

TEST(JSONTest, NumbersJSONCannotExpressAreNotWritten) {
  for (double bad :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(JSON(JSON::Object{{"x", JSON(bad)}}).serialize(), std::nullopt);
  }
}

TEST(JSONTest, ReadingRules) {
  struct Case {
    std::string text;
    JSON expected;
  };
  const std::vector<Case> cases = {
      {"true", JSON(true)},
      {"false", JSON(false)},
      {"null", JSON()},
      {" \t\r\n7 ", JSON(7.0)},
      {"-0", JSON(-0.0)},
      {"1.7", JSON(1.7)},
      {"2.5E+2", JSON(250.0)},
      {"1e-400", JSON(0.0)},
      {"12345678901234567890", JSON(12345678901234567890.0)},
      {R"("\"\\\/\b\f\n\r\t")", JSON("\"\\/\b\f\n\r\t")},
      {R"("\u0041\u00e9\u20AC")", JSON("A\xC3\xA9\xE2\x82\xAC")},
      {R"("\ud83d\ude00")", JSON("\xF0\x9F\x98\x80")},
      {R"("\u0000")", JSON(std::string(1, '\0'))},
      {R"({"a":1,"a":2})", JSON(JSON::Object{{"a", JSON(2)}})},
      {R"([1,"a",[],{}])",
       JSON(JSON::Array{JSON(1), JSON("a"), JSON(JSON::Array{}), JSON(JSON::Object{})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JSON::parse(c.text), c.expected);
  }
  EXPECT_EQ(JSON::parse("true").kind(), JSON::Kind::boolean) << "booleans are not numbers";
}

TEST(JSONTest, ReadingRejects) {
  const std::vector<std::string> cases = {
      "",
      "nope",
      "{",
      "[1,]",
      "[1 2]",
      "01",
      "1.",
      "+1",
      ".5",
      "1e",
      "-",
      "1e400",
      "-1e400",
      "NaN",
      "Infinity",
      "tru",
      "{\"a\" 1}",
      "{a:1}",
      "[1] x",
      "\"abc",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      std::string("\"a\x01\""),
      "'a'",
      "[1,]",
      "{\"a\":1,}",
      "\"\t\"",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(JSON::parse(text), JSONSyntaxError);
  }
}

TEST(JSONTest, NestingLimit) {
  const int limit = JSON::kMaxDepth;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_NO_THROW(JSON::parse(ok));
  const std::string tooDeep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  EXPECT_THROW(JSON::parse(tooDeep), JSONSyntaxError);
  EXPECT_THROW(JSON::parse(std::string(1 << 20, '{')), JSONSyntaxError);
}

TEST(JSONTest, ErrorsSayWhatAndWhere) {
  try {
    JSON::parse(R"({"id":1e400})");
    FAIL();
  } catch (const JSONSyntaxError& e) {
    EXPECT_STREQ(e.what(), "number 1e400 is out of range at offset 6");
  }
  try {
    JSON::parse("[1,\xff]");
    FAIL();
  } catch (const JSONSyntaxError& e) {
    EXPECT_STREQ(e.what(), "unexpected byte 0xFF at offset 3");
  }
}

TEST(JSONTest, Equality) {
  EXPECT_EQ(JSON::parse(R"({"a":[1,2],"b":null})"), JSON::parse(R"({"b":null,"a":[1.0,2]})"));
  EXPECT_NE(JSON::parse("[1,2]"), JSON::parse("[2,1]"));
  EXPECT_NE(JSON::parse("1"), JSON::parse("true"));
  EXPECT_NE(JSON::parse(R"({"a":1})"), JSON::parse(R"({"a":1,"b":1})"));
}

TEST(JSONTest, WrittenTextReadsBackEqual) {
  const JSON value = JSON::parse(
      R"({"s":"a\/b\u0000\ud83d\ude00","n":[0,-3,1.25,1e300],"o":{"t":true,"f":false,"z":null}})");
  EXPECT_EQ(JSON::parse(*value.serialize()), value);
}

TEST(JSONTest, RepairUTF8) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"valid passes", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"stray byte",
       "a\xFF"
       "b",
       "a" + fffd + "b"},
      {"truncated sequence is one", "\xE2\x82", fffd},
      {"overlong is two", "\xC0\xAF", fffd + fffd},
      {"surrogate is three", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"NUL kept", std::string("\0", 1), std::string("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairUTF8(c.in), c.out);
  }
}

}  // namespace
}  // namespace corvex
