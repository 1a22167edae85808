#include "audio/dictionary.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace tq::dictionary {
namespace {

TEST(DictionaryFold, TrimsAndLowerCasesEachCharacterOnItsOwn) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  Maren OLBECK\t", "maren olbeck"},
      {"\u00a0Ærø\u2003", "ærø"},
      {"ΟΔΟΣ", "οδοσ"},            // no final-sigma context: each Σ folds alone
      {"\u0130stanbul", "i\u0307stanbul"},  // one character may fold to two
      {"", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(term_fold(c.in), c.want) << c.in;
}

TEST(DictionarySources, SwitchesAnswerPerSource) {
  SourceToggles t{false, true, false};
  EXPECT_FALSE(t.allows("manual"));
  EXPECT_FALSE(t.allows("learned"));
  EXPECT_TRUE(t.allows("contacts"));
  EXPECT_FALSE(t.allows("calendar"));
  EXPECT_FALSE(SourceToggles{}.allows("Contacts"));
  EXPECT_EQ(json::dump(t.to_json()), R"({"manual":false,"contacts":true,"calendar":false})");
}

TEST(DictionaryTermJson, FixedKeysBothFormsAndStrictReads) {
  DictionaryTerm t{"dt_1", "Quennet", "manual", true, false, true, 5, 4};
  const std::string want =
      R"({"id":"dt_1","term":"Quennet","source":"manual","enabled":true,"pinned":false,"isPerson":true,)"
      R"("lastSeenAt":5,"createdAt":4})";
  EXPECT_EQ(json::dump(t.to_json()), want);
  EXPECT_EQ(*DictionaryTerm::from_json(*json::parse_strict(want)), t);
  EXPECT_EQ(*DictionaryTerm::from_json(*json::parse_strict(R"(["dt_1","Quennet","manual",true,false,true,5,4])")), t);

  struct Case {
    const char* text;
    const char* error;
  };
  const Case bad[] = {
      {R"({"id":"a","term":"t","source":"manual","enabled":true,"pinned":false,"lastSeenAt":1,"createdAt":1})",
       "missing field `isPerson`"},
      {R"({"id":"a","term":"t","source":"manual","enabled":1,"pinned":false,"isPerson":false,"lastSeenAt":1,)"
       R"("createdAt":1})",
       "enabled"},
      {R"(["a","t","manual",true,false,true,5])", "invalid length 7"},
  };
  for (const auto& c : bad) {
    auto r = DictionaryTerm::from_json(*json::parse_strict(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace tq::dictionary
