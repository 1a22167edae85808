/*
 * Sends values and errors through small nested functions to check early return, context phrases
 * and move-only values.
 */
#include "util/result.hpp"

#include <gtest/gtest.h>

namespace tq {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return make_error("not positive: {}", v);
  return v;
}

Result<int> doubled(int v) {
  TQ_TRY_ASSIGN(int x, parse_positive(v).context("read value {}", v));
  return x * 2;
}

Status check(int v) {
  TQ_TRY(doubled(v).context("outer"));
  return ok();
}

TEST(Result, ChainKeepsEveryPhraseOutermostFirst) {
  // parse_positive fails first, doubled adds "read value -1" and check adds "outer"; message()
  // gives just that last phrase.
  auto r = check(-1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "outer");
  EXPECT_EQ(r.error().chain(), "outer: read value -1: not positive: -1");
}

TEST(Result, ValuesPassThroughContext) {
  auto r = doubled(4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 8);
  EXPECT_TRUE(check(3).ok());
  EXPECT_EQ(parse_positive(0).value_or(7), 7);
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  // The result must be moved from, as a unique_ptr can't be copied out.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 5);
}

}  // namespace
}  // namespace tq
