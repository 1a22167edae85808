/*
 * Checks the JSON helpers against each other and against fixed texts. The literal writer is
 * compared with the full dump on generated strings, and the strict parser is run over a table of
 * duplicate keys and deep nesting, partly beside the lenient one. The rest covers key order,
 * invalid UTF-8 and typed access.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tq {
namespace {

TEST(Json, StringLiteralIsTheDumpsBytes) {
  // Pieces that need escaping, at every alignment and among long runs that need none.
  const char* pieces[] = {"a", "plain words ", "\"", "\\", "\n", "\t", "\b", "\f", "\r", "\x01", "\x1f",
                          "\x7f", "/", "é", "会议", "🙂", "\u2028", ""};  // the last stands for a NUL
  // The fixed seed repeats the same 400 strings on each run, so a failure can be reproduced.
  std::mt19937 rng(3);
  for (int n = 0; n < 400; ++n) {
    std::string s;
    size_t parts = rng() % 40;
    for (size_t i = 0; i < parts; ++i) {
      size_t k = rng() % (sizeof pieces / sizeof *pieces);
      // The last index needs the length constructor, because a NUL inside a C string would end it.
      s += k + 1 == sizeof pieces / sizeof *pieces ? std::string(1, '\0') : std::string(pieces[k]);
    }
    // Starting from "x" shows that the literal is appended and what was there is kept.
    std::string out = "x";
    json::append_string_literal(out, s);
    ASSERT_EQ(out, "x" + json::dump(Json(s)));
  }
}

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
      {"deep", "nesting deeper than 256 levels"},
      {"deep-enough", nullptr},
  };
  // Objects and arrays mixed, as deep as a value may go and one level deeper.
  auto nest = [](int levels) {
    std::string s;
    // Even levels open an object and odd ones an array, so nest(3) gives {"k":[{"k":0}]}. The
    // closing loop runs backwards to match.
    for (int i = 0; i < levels; ++i) s += i % 2 ? "[" : "{\"k\":";
    s += "0";
    for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "]" : "}";
    return s;
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    if (text == "deep") text = nest(100'000);
    if (text == "deep-enough") text = nest(json::kMaxDepth);
    auto r = json::parse_strict(text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
      // The lenient parser must also discard text that is too deep. For duplicate keys its result
      // is left open, since the prefix test alone satisfies the check.
      EXPECT_TRUE(json::parse_lenient(text).is_discarded() || std::string(c.error).rfind("duplicate", 0) == 0) << c.text;
    } else {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error().chain());
    }
  }
  EXPECT_FALSE(json::parse_strict("{").ok());
}

TEST(Json, KeepsInsertionOrderAndDumpsInvalidUtf8Safely) {
  Json j = Json::object();
  j["zeta"] = 1;
  // The literal is split because \xff followed directly by b would be read as one longer hex
  // escape.
  j["alpha"] = std::string("a\xff" "b");
  EXPECT_EQ(json::dump(j), "{\"zeta\":1,\"alpha\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(Json, TypedGettersRefuseNullAndWrongTypes) {
  auto j = *json::parse_strict(R"({"s":"x","i":3,"f":1.5,"n":null,"b":true})");
  EXPECT_EQ(*json::get_string(j, "s"), "x");
  EXPECT_EQ(*json::get_int(j, "i"), 3);
  // 1.5 is refused as an integer rather than cut to 1, while the integer 3 is accepted as a
  // number.
  EXPECT_FALSE(json::get_int(j, "f").ok());
  EXPECT_DOUBLE_EQ(*json::get_number(j, "i"), 3.0);
  EXPECT_FALSE(json::get_string(j, "n").ok());
  EXPECT_FALSE(json::get_string(j, "missing").ok());
  EXPECT_TRUE(*json::get_bool(j, "b"));
}

}  // namespace
}  // namespace tq
