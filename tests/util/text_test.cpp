/*
 * Checks the Unicode text helpers on short literals: trimming, case mapping, character classes,
 * UTF-8 decoding and repair, word splitting and quoting. Many expectations are written as raw
 * bytes, so that invisible or invalid characters can be seen in the source.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(Text, TrimUsesTheWhiteSpaceProperty) {
  EXPECT_EQ(text::trim("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(text::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  EXPECT_EQ(text::trim(""), "");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim_start("  é "), "é ");
  EXPECT_EQ(text::trim_end(" é  "), " é");
}

TEST(Text, FullCaseMapping) {
  EXPECT_EQ(text::to_lower("ÀÉÎ Straße"), "àéî straße");
  EXPECT_EQ(text::to_lower("İ"), "i\xCC\x87");  // one char lowers to two
  // The result may be longer than the input: ß becomes two letters, so case can't be mapped in
  // place.
  EXPECT_EQ(text::to_upper("straße"), "STRASSE");
  // A capital sigma at the end of a word lowers to ς, elsewhere to σ, so the mapping depends on
  // its neighbours.
  EXPECT_EQ(text::to_lower("ΟΔΟΣ"), "οδος");  // final sigma
}

TEST(Text, CharacterClasses) {
  EXPECT_TRUE(text::is_alphabetic(U'é'));
  EXPECT_TRUE(text::is_alphabetic(U'Ж'));
  EXPECT_TRUE(text::is_alphabetic(U'中'));
  EXPECT_FALSE(text::is_alphabetic(U'1'));
  EXPECT_TRUE(text::is_numeric(U'7'));
  EXPECT_TRUE(text::is_numeric(U'Ⅻ'));  // Nl
  EXPECT_TRUE(text::is_numeric(U'½'));  // No
  EXPECT_TRUE(text::is_numeric(U'٣'));  // Arabic-Indic digit
  EXPECT_FALSE(text::is_numeric(U'x'));
  EXPECT_TRUE(text::is_white_space(U'\u2003'));
}

TEST(Text, ScalarsAndInvalidInput) {
  // The four characters take 1, 2, 3 and 4 bytes, so a byte count would give 10.
  EXPECT_EQ(text::scalar_count("aé中😀"), 4u);
  EXPECT_EQ(text::take_scalars("aé中😀", 3), "aé中");
  EXPECT_EQ(text::take_scalars("ab", 5), "ab");
  EXPECT_EQ(text::decode_utf8("a\xff"), std::u32string(U"a\uFFFD"));
  EXPECT_FALSE(text::is_valid_utf8("\xC3"));
  // Long ASCII runs are checked a word at a time: a bad byte anywhere after them still counts.
  for (const char* bad : {"\xff", "\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\x80"}) {
    // The bad inputs are an impossible byte, a cut sequence, a surrogate, an overlong slash, a
    // value above U+10FFFF and a stray continuation byte. Leads of 0 to 19 put them at every
    // offset of an 8-byte word, with 0 to 8 bytes following.
    for (size_t lead = 0; lead < 20; ++lead) {
      std::string s = std::string(lead, 'a') + bad + std::string(lead % 9, 'b');
      EXPECT_FALSE(text::is_valid_utf8(s)) << lead;
      // Valid multi-byte text at the same offsets must pass, so refusing whatever isn't ASCII
      // would fail here.
      EXPECT_TRUE(text::is_valid_utf8(std::string(lead, 'a') + "é会🙂" + std::string(lead % 9, 'b')));
    }
  }
  EXPECT_EQ(text::sanitize_utf8("x\xC3"), "x\xEF\xBF\xBD");
}

TEST(Text, Words) {
  using V = std::vector<std::string>;
  // The no-break space separates words too, and leading or trailing space yields no empty words.
  EXPECT_EQ(text::split_whitespace("  Mira\u00A0Olbeck\tsaid "), (V{"Mira", "Olbeck", "said"}));
  EXPECT_TRUE(text::split_whitespace(" \u3000 ").empty());
  EXPECT_EQ(text::first_word("\u2003 Mira Olbeck"), "Mira");
  EXPECT_EQ(text::first_word("   "), "");
}

TEST(Text, DebugQuote) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {"esc\x1b", "\"esc\\u{1b}\""},
      {"é", "\"é\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::debug_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tq
