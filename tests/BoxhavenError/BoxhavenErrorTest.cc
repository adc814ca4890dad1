#include "BoxhavenError/BoxhavenError.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <unordered_set>

namespace boxhaven {
namespace {

using Code = BoxhavenError::Code;

TEST(BoxhavenErrorTest, CodeNamesInOrdinalOrder) {
  const std::vector<std::pair<Code, std::string>> cases = {
      {Code::unknown, "unknown"},         {Code::invalidArgument, "invalidArgument"},
      {Code::internalError, "internalError"}, {Code::exists, "exists"},
      {Code::notFound, "notFound"},       {Code::cancelled, "cancelled"},
      {Code::invalidState, "invalidState"}, {Code::empty, "empty"},
      {Code::timeout, "timeout"},         {Code::unsupported, "unsupported"},
      {Code::interrupted, "interrupted"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i) << cases[i].second;
    EXPECT_EQ(codeName(cases[i].first), cases[i].second);
  }
}

TEST(BoxhavenErrorTest, PrintedForms) {
  BoxhavenError plain(Code::exists, "m");
  EXPECT_EQ(plain.description(), "exists: \"m\"");
  EXPECT_STREQ(plain.what(), "exists: \"m\"");
  EXPECT_EQ(plain.errorDescription(), "m");

  BoxhavenError wrapped(Code::internalError, "outer",
                        std::make_exception_ptr(BoxhavenError(Code::notFound, "inner")));
  EXPECT_EQ(wrapped.description(), "internalError: \"outer\" (cause: \"notFound: \"inner\"\")");
  EXPECT_EQ(wrapped.errorDescription(), "outer (cause: \"notFound: \"inner\"\")");

  BoxhavenError foreign(Code::unknown, "x", std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_EQ(foreign.description(), "unknown: \"x\" (cause: \"boom\")");
  BoxhavenError odd(Code::unknown, "x", std::make_exception_ptr(42));
  EXPECT_EQ(odd.description(), "unknown: \"x\" (cause: \"unknown error\")");
}

TEST(BoxhavenErrorTest, EqualityIgnoresCauseAndHashFollowsIt) {
  BoxhavenError a(Code::timeout, "t", std::make_exception_ptr(std::runtime_error("a")));
  BoxhavenError b(Code::timeout, "t");
  BoxhavenError c(Code::cancelled, "t");
  BoxhavenError d(Code::timeout, "u");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);
  std::unordered_set<BoxhavenError> set{a, b, c, d};
  EXPECT_EQ(set.size(), 3u);
}

TEST(BoxhavenErrorTest, IsCodeOnlyForOwnCode) {
  BoxhavenError e(Code::notFound, "m");
  for (int i = 0; i <= 10; ++i) {
    EXPECT_EQ(e.isCode(static_cast<Code>(i)), i == 4) << i;
  }
}

TEST(BoxhavenErrorTest, DescribeErrorOfCurrentException) {
  try {
    throw BoxhavenError(Code::empty, "nothing");
  } catch (...) {
    EXPECT_EQ(describeCurrentError(), "empty: \"nothing\"");
  }
  EXPECT_EQ(describeError(nullptr), "");
}

}  // namespace
}  // namespace boxhaven
