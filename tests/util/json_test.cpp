#include "util/json.hpp"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(Json, StrictParseRejectsDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"o":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"([{"k":1},{"k":2}])", nullptr},  // same key in sibling objects is fine
      {R"({"o":{"k":1},"k":2})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = json::parse_strict(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error().chain());
    }
  }
  EXPECT_FALSE(json::parse_strict("{").ok());
}

TEST(Json, KeepsInsertionOrderAndDumpsInvalidUtf8Safely) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = std::string("a\xff" "b");
  EXPECT_EQ(json::dump(j), "{\"zeta\":1,\"alpha\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(Json, TypedGettersRefuseNullAndWrongTypes) {
  auto j = *json::parse_strict(R"({"s":"x","i":3,"f":1.5,"n":null,"b":true})");
  EXPECT_EQ(*json::get_string(j, "s"), "x");
  EXPECT_EQ(*json::get_int(j, "i"), 3);
  EXPECT_FALSE(json::get_int(j, "f").ok());
  EXPECT_DOUBLE_EQ(*json::get_number(j, "i"), 3.0);
  EXPECT_FALSE(json::get_string(j, "n").ok());
  EXPECT_FALSE(json::get_string(j, "missing").ok());
  EXPECT_TRUE(*json::get_bool(j, "b"));
}

}  // namespace
}  // namespace tq
