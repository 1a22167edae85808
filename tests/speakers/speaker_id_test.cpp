// Name filters, key foldings and switches.
#include "speakers/speaker_id.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tq::speaker_id {
namespace {

using Opt = std::optional<std::string>;

// The expected values fix the order of the steps in sanitize_name. Outer white space goes,
// bracketed groups at the end are cut, runs of white space become one space, and only then are
// length, word count and characters judged. The first row loses both "(Guest)" and "(Host)". A
// result needs 2 to 50 characters, so "J" fails and "Jo" passes, and five words are the most it
// may have.
TEST(SanitizeName, Table) {
  // Sits exactly on the upper length limit, so one more "a" makes 51 and is refused. The row with
  // 40 and 30 letters is 73 characters long as typed, yet passes because only the 40 in front of
  // the bracket are counted.
  const std::string fifty(50, 'a');
  struct Case {
    std::string in;
    Opt want;
  } cases[] = {
      {"  Maren Olbeck (Guest) (Host) ", "Maren Olbeck"},
      {"(Guest)", std::nullopt},                 // nothing would be left in front of the group
      {"Maren Olbeck)", std::nullopt},           // ")" without "(" stays and is not allowed
      {"Maren (Guest", std::nullopt},
      {"Lise-Anne O\u2019Varn", "Lise-Anne O\u2019Varn"},
      {"Dr. Maren O'Varn", "Dr. Maren O'Varn"},
      {"Maren \t\n  Olbeck", "Maren Olbeck"},
      {"Maren\u00A0Olbeck", "Maren Olbeck"},    // no-break space is white space too
      {"Agent 007", std::nullopt},
      {"Henry \u2167", std::nullopt},            // Roman numeral: alphabetic, but a number
      {"Maren_Olbeck", std::nullopt},
      {"Maren@Olbeck", std::nullopt},
      {"J", std::nullopt},
      {"Jo", "Jo"},
      {fifty, fifty},
      {fifty + "a", std::nullopt},
      {std::string(40, 'a') + " (" + std::string(30, 'b') + ")", std::string(40, 'a')},  // length after the cut
      {"A B C D E", "A B C D E"},
      {"A B C D E F", std::nullopt},             // six words
      {"ABC", std::nullopt},                     // acronym
      {"ABC Labs", "ABC Labs"},
      {"\u00C9MILE", "\u00C9MILE"},              // not all ASCII capitals
      {"Mute Recording", std::nullopt},          // every word is app chrome
      {"Mute Olbeck", "Mute Olbeck"},
      {"ZOOM!", std::nullopt},
      {"Zoom", std::nullopt},
      {"\u0414\u043C\u0438\u0442\u0440\u0438\u0439 \u0418\u0432\u0430\u043D\u043E\u0432", "\u0414\u043C\u0438\u0442\u0440\u0438\u0439 \u0418\u0432\u0430\u043D\u043E\u0432"},
      {"\u738B\u5C0F\u660E", "\u738B\u5C0F\u660E"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Ma\xff", std::nullopt},                  // invalid UTF-8
  };
  // Comparing optionals keeps a refusal apart from an empty name: a row wanting nullopt would fail
  // if the function returned "".
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.want) << c.in;
  // Length counts characters, not bytes.
  std::string accented;
  for (int i = 0; i < 50; ++i) accented += "\u00E9";
  EXPECT_EQ(sanitize_name(accented), accented);
}

// These rules are stricter than those of sanitize_name: "A B C D E" passes there but fails here.
// Later words need a capital unless they are a particle such as "de la" or carry one as in
// "d'Arcy". Capitals inside a word pass after "Mc" and "Mac" but not in "DeVarn". Place names,
// screen words and placeholders are refused even when the capitals are right.
TEST(IsPlausiblePersonName, Table) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"Weekly Sync", false},
      {"Marketing Team Standup", false},
      {"McArvel", true},
      {"MacOrrin", true},
      {"DeVarn", false},
      {"iPhone", false},
      {"van der Olbeck", true},       // first word not capitalised: no particle rule
      {"Maren de la Varn", true},
      {"Maren olbeck", false},
      {"Maren d'Arcy", true},
      {"A B C D E", false},           // five words
      {"Maren Q", false},
      {"Maren F. Olbeck", false},
      {"Maren ABC", false},
      {"Maren LEEDS", true},          // all capitals but four characters
      {"MO Olbeck", true},            // short capitals allowed in first position
      {"it\u2019s Maren", false},
      {"we're Maren", false},
      {"O\u2019Varn", true},
      {"Lise-Anne O\u2019Varn", true},
      {"Nothing", false},             // placeholder
      {"Maren Montr\u00E9al", false},  // place, accent folded
      {"Jon Param\u00E8tres", false},  // application screen word, accent folded
      {"Maren Sui\u00DFe", false},     // ß folds to ss: "suisse"
      {"Maren Ma...rt", false},
      {"Maren Ma\u2026rt", false},
      {"Maren Olbeck", true},
      {"\u0414\u043C\u0438\u0442\u0440\u0438\u0439 \u0418\u0432\u0430\u043D\u043E\u0432", true},
      {"\u0414\u043C\u0438\u0442\u0440\u0438\u0439 \u0438\u0432\u0430\u043D\u043E\u0432", false},  // lower-case Cyrillic surname
      {"\u738B\u5C0F\u660E", true},
      {"\u00C9MILE Durand", true},
      {"Guest Speaker", false},       // rejected already by sanitize_name
      {"Agent 007", false},
  };
  // The table checks only the verdict, because the accepted text may differ from the input.
  for (const auto& c : cases) EXPECT_EQ(is_plausible_person_name(c.in).has_value(), c.want) << c.in;
  // Accepted names come back in cleaned form: outer and doubled spaces and the "(Guest)" group are
  // gone, so callers should use the returned value and not their input.
  EXPECT_EQ(is_plausible_person_name("  Maren  Olbeck (Guest)"), Opt("Maren Olbeck"));
}

// is_interjection asks whether the text is one listed word, contains_interjection whether such a
// word occurs anywhere in it. Case and punctuation do not count, so "HI!" is matched as "hi".
// "well Maren" shows the difference: false for the first, true for the second.
TEST(Interjections, LetterKeyWholeWords) {
  struct Case {
    std::string in;
    bool word, text;
  } cases[] = {
      {"Okay.", true, true},
      {"HI!", true, true},
      {"thank you", false, true},   // not one word, but contains one
      {"Maren", false, false},
      {"well Maren", false, true},
      {"Maren Olbeck", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_interjection(c.in), c.word) << c.in;
    EXPECT_EQ(contains_interjection(c.in), c.text) << c.in;
  }
}

TEST(KeyFoldings, SideBySide) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in, letter, plausibility, roster;
    V tokens;
  } cases[] = {
      {"\u00C6gir", "\u00E6gir", "aegir", "\u00C6gir", {"\u00E6gir"}},
      {"Stra\u00DFe", "stra\u00DFe", "strasse", "stra\u00DFe", {"stra\u00DFe"}},
      {"O\u2019Varn", "ovarn", "ovarn", "o'varn", {"o", "varn"}},
      {"\u00C9lodie", "\u00E9lodie", "elodie", "elodie", {"elodie"}},
      {"\u00DDr \u00FFves", "\u00FDr\u00FFves", "yryves", "\u00DDr \u00FFves", {"\u00FDr", "\u00FFves"}},
      {"\u00D8RSTED", "\u00F8rsted", "\u00F8rsted", "\u00D8rsted", {"\u00F8rsted"}},
      {"C\u0153ur", "c\u0153ur", "coeur", "c\u0153ur", {"c\u0153ur"}},
      {"J. Smith-2", "jsmith", "jsmith", "j. smith-2", {"j", "smith", "2"}},
      {"\u00C7A\u00D1", "\u00E7a\u00F1", "can", "can", {"can"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(letter_key(c.in), c.letter) << c.in;
    EXPECT_EQ(plausibility_key(c.in), c.plausibility) << c.in;
    EXPECT_EQ(roster_key(c.in), c.roster) << c.in;
    EXPECT_EQ(corroboration_tokens(c.in), c.tokens) << c.in;
  }
  // One character that lower-cases to two: the full mapping keeps both, the plausibility key
  // only the first.
  EXPECT_EQ(letter_key("\u0130"), "i\u0307");
  EXPECT_EQ(plausibility_key("\u0130pek"), "ipek");
}

// Words are compared by prefix, in any order and with either name first, and a word once paired is
// used up. "M. Olbeck" becomes "m" and "olbeck", which pair with "maren" and "olbeck". In the
// greedy row "o" uses up "olbeck", so the second "olbeck" meets only "oren" and fails. A name
// without tokens, such as "...", corroborates nothing.
TEST(NamesCorroborate, Table) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Mar", "Maren Olbeck", true},
      {"Maren Olbeck", "Mar", true},
      {"M. Olbeck", "Maren Olbeck", true},
      {"o olbeck", "olbeck oren", false},     // greedy: "o" takes "olbeck"
      {"\u00C9lodie", "elodie durand", true},
      {"Jon", "Maren", false},
      {"", "Maren", false},
      {"...", "Maren", false},
      {"Maren Olbeck", "Olbeck Maren", true},
      {"\u0414\u043C\u0438\u0442\u0440\u0438\u0439", "\u0434\u043C\u0438\u0442\u0440\u0438\u0439 \u0418\u0432\u0430\u043D\u043E\u0432", true},
  };
  for (const auto& c : cases) EXPECT_EQ(names_corroborate(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// The two switches have opposite defaults: automatic naming is on, vision binding off. Only a
// recognised word changes that, after trimming and ignoring case. Other text falls back to the
// default, which is why "disabled" leaves automatic naming on and "enabled" leaves vision binding
// off.
TEST(Switches, ReadAtEveryCall) {
  struct Case {
    std::optional<std::string> value;
    bool auto_on, vision_on;
  } cases[] = {
      {std::nullopt, true, false},
      {" OFF ", false, false},
      {"disabled", true, false},
      {"enabled", true, false},
      {"", true, false},
      {"0", false, false},
      {"False", false, false},
      {"no", false, false},
      {"Yes", true, true},
      {" 1 ", true, true},
      {"TRUE", true, true},
      {"on", true, true},
      {"\xff", true, false},   // not valid Unicode
  };
  // All rows run in one process, so a value cached at the first call would make later rows fail.
  for (const auto& c : cases) {
    if (c.value) {
      // The last argument 1 lets setenv overwrite the previous row's value; with 0 the old one
      // would stay.
      setenv("TARNQUILL_AUTO_NAME", c.value->c_str(), 1);
      setenv("TARNQUILL_VISION_BIND", c.value->c_str(), 1);
    } else {
      // An unset variable and one set to "" are separate rows, so nullopt has to remove the
      // variable instead of writing an empty text.
      unsetenv("TARNQUILL_AUTO_NAME");
      unsetenv("TARNQUILL_VISION_BIND");
    }
    EXPECT_EQ(auto_bind_enabled(), c.auto_on) << c.value.value_or("<unset>");
    EXPECT_EQ(vision_bind_enabled(), c.vision_on) << c.value.value_or("<unset>");
  }
  // The environment belongs to the whole process, so the last row's value would otherwise reach
  // tests that run later.
  unsetenv("TARNQUILL_AUTO_NAME");
  unsetenv("TARNQUILL_VISION_BIND");
}

TEST(NumericSpeakerLabel, Table) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {{"Speaker 12", true}, {"Speaker 1", true},  {"Speaker", false},    {"Speaker ", false},
               {"Speaker 1a", false}, {"speaker 1", false}, {"Speaker  1", false}, {"Speaker \u0661", false}};
  for (const auto& c : cases) EXPECT_EQ(is_numeric_speaker_label(c.in), c.want) << c.in;
}

TEST(SourceNames, RoundTrip) {
  // Covers the listed values in both directions, so a name changed in only one of the two
  // functions is noticed.
  for (auto s : {SuggestionSource::Vlm, SuggestionSource::Voiceprint})
    EXPECT_EQ(parse_suggestion_source(to_string(s)), s);
  for (auto s : {HintSource::Screen, HintSource::SelfIntroduction, HintSource::DirectAddress})
    EXPECT_EQ(parse_hint_source(to_string(s)), s);
  // The round trip would still pass if both functions changed a spelling together, so the literal
  // text is fixed here as well.
  EXPECT_EQ(to_string(HintSource::SelfIntroduction), "self-introduction");
  EXPECT_EQ(to_string(SuggestionSource::Voiceprint), "voiceprint");
  // Parsing is case-sensitive, and an unknown name gives nullopt instead of some default source.
  EXPECT_EQ(parse_hint_source("Screen"), std::nullopt);
}

}  // namespace
}  // namespace tq::speaker_id
