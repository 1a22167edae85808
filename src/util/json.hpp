#pragma once
// JSON with a fixed key order (insertion order). Parsing is strict: a duplicate key in any
// object fails, and so does nesting deeper than kMaxDepth (the parser, copies and dumps of
// a value all recurse per level). Dumping never throws: invalid UTF-8 becomes U+FFFD.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tq {

using Json = nlohmann::ordered_json;

namespace json {

// Deeper than any document this program reads or writes, shallow enough for every stack.
inline constexpr int kMaxDepth = 256;

// Fails with "duplicate field `k`" for a repeated key, "nesting deeper than 256 levels", or
// with the parser's message.
Result<Json> parse_strict(std::string_view text);
// The same depth bound, but a repeated key keeps its last value (text from a language model,
// where a duplicate is no reason to lose the answer). Discarded when it is not JSON.
Json parse_lenient(std::string_view text);

// Compact (indent < 0) or indented form.
std::string dump(const Json& value, int indent = -1);

// Appends s as a JSON string literal, byte for byte what the compact dump writes for valid
// UTF-8: quote, backslash and the named controls escaped, other controls as \u00xx, the
// rest as is. The caller guarantees valid UTF-8.
void append_string_literal(std::string& out, std::string_view s);

// Typed reads of an object member: missing, null or wrongly typed fail with a message
// naming the key.
Result<std::string> get_string(const Json& obj, std::string_view key);
Result<int64_t> get_int(const Json& obj, std::string_view key);
Result<double> get_number(const Json& obj, std::string_view key);
Result<bool> get_bool(const Json& obj, std::string_view key);

// A 32-bit float as the number its shortest decimal form reads (0.8f is written 0.8, not
// 0.800000011920929), so single-precision fields show the value they hold.
// Both directions ignore the process locale (a comma-decimal one would read "0.8" as 0).
inline double from_f32(float f) {
  char buf[64];
  auto w = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, w.ptr, d);
  return d;
}

}  // namespace json
}  // namespace tq
