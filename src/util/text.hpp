#pragma once
// Unicode text helpers over ICU. Strings are UTF-8; a "scalar" is one Unicode code point.
// Invalid UTF-8 decodes to U+FFFD.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::text {

std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view s);
// Replaces invalid sequences by U+FFFD.
std::string sanitize_utf8(std::string_view s);

bool is_white_space(char32_t c);   // White_Space property
bool is_alphabetic(char32_t c);    // Alphabetic property
bool is_numeric(char32_t c);       // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);  // is_alphabetic || is_numeric
bool is_uppercase(char32_t c);     // Uppercase property
bool is_lowercase(char32_t c);     // Lowercase property
bool is_control(char32_t c);       // general category Cc

// Trim White_Space characters.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full case mappings (one character may map to several; final sigma handled).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

size_t scalar_count(std::string_view s);
// The first n scalars of s (all of s when it has fewer).
std::string take_scalars(std::string_view s, size_t n);

// The quoted debug form used for names in messages: "a\"b\\c", controls as \u{1b}.
std::string debug_quote(std::string_view s);

// The runs of non-White_Space characters, in order.
std::vector<std::string> split_whitespace(std::string_view s);
// The first of them; empty when there is none.
std::string first_word(std::string_view s);

bool starts_with_ci(std::string_view s, std::string_view prefix);  // ASCII case-insensitive
std::string ascii_lower(std::string_view s);

// The whole of s as a decimal number ("0.9", "-1e3", "+2"), read the same under every
// process locale; nothing for anything else.
std::optional<double> parse_double(std::string_view s);
std::optional<float> parse_float(std::string_view s);

}  // namespace tq::text
