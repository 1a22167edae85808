// The index's own snippet function against FTS5's snippet(), over generated texts that
// exercise the tokeniser's corners and over every kind of argument.
#include "core/db_snippet.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tq::db::detail {
namespace {

// A value as a statement returned it: text (NULL as nullopt) or the error code.
struct Answer {
  // A row that was read keeps SQLITE_OK here. Another code comes only from a failed step, and then
  // text is nullopt. Since equality covers both fields, an SQL NULL differs from an empty string
  // and an error equals only the same error.
  int rc = SQLITE_OK;
  std::optional<std::string> text;
  bool operator==(const Answer&) const = default;
};

// Lets a failed comparison print the values. Text is quoted and a missing value is not, so the
// text NULL and an SQL NULL look different.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  if (a.rc != SQLITE_OK) return os << "error " << a.rc;
  return os << (a.text ? "'" + *a.text + "'" : std::string("NULL"));
}

class SnippetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &conn_), SQLITE_OK);
    // Functions belong to one connection, so this must run on the connection that later prepares
    // the queries.
    ASSERT_TRUE(register_snippet(conn_).ok());
    // The column numbers in the test arguments come from this order: id 0, title 1, transcript 2,
    // notes 3. An UNINDEXED column still takes a number, so reordering the columns changes what
    // the argument lists test.
    ASSERT_EQ(sqlite3_exec(conn_,
                           "CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, title, transcript, notes, "
                           "tokenize = 'unicode61 remove_diacritics 2')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(conn_); }

  void insert(const std::string& title, const std::string& transcript, const std::string& notes, bool null_notes) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn_, "INSERT INTO t (id, title, transcript, notes) VALUES ('x', ?1, ?2, ?3)", -1,
                                 &s, nullptr),
              SQLITE_OK);
    // The explicit length carries NUL bytes and malformed UTF-8 through whole, where -1 would stop
    // at the first NUL. SQLITE_STATIC makes no copy, which holds because the caller's strings
    // outlive the step below.
    sqlite3_bind_text(s, 1, title.data(), static_cast<int>(title.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, transcript.data(), static_cast<int>(transcript.size()), SQLITE_STATIC);
    if (null_notes)
      sqlite3_bind_null(s, 3);
    else
      sqlite3_bind_text(s, 3, notes.data(), static_cast<int>(notes.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }

  // Every row's answer of fn(t, args) for the match, in rowid order; nullopt when the
  // expression does not parse.
  std::optional<std::vector<Answer>> answers(const std::string& fn, const std::string& args,
                                             const std::string& expr) {
    // A function name cannot be bound, so it and its arguments are spliced in, while the
    // expression is bound. Ordering by rowid lets the answers of two functions be compared
    // position by position.
    std::string sql = "SELECT " + fn + "(t, " + args + ") FROM t WHERE t MATCH ?1 ORDER BY rowid";
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    sqlite3_bind_text(s, 1, expr.c_str(), -1, SQLITE_STATIC);
    std::vector<Answer> out;
    for (;;) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) break;
      // A match expression is parsed while stepping, not while preparing, so its errors arrive
      // here. They give nullopt. Another failure ends the list with its code, so two functions
      // agree only if they fail at the same row in the same way.
      if (rc != SQLITE_ROW) {
        // Copied before the finalize, because the message belongs to the connection and later
        // calls may replace it.
        std::string msg = sqlite3_errmsg(conn_);
        sqlite3_finalize(s);
        if (msg.find("syntax error") != std::string::npos || msg.find("fts5:") != std::string::npos) return std::nullopt;
        out.push_back({rc, std::nullopt});
        return out;
      }
      Answer a;
      // A NULL leaves text as nullopt. Otherwise the byte count sets the length, so a snippet with
      // a NUL byte inside is not cut short.
      if (sqlite3_column_type(s, 0) != SQLITE_NULL)
        a.text = std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                             static_cast<size_t>(sqlite3_column_bytes(s, 0)));
      out.push_back(std::move(a));
    }
    sqlite3_finalize(s);
    return out;
  }

  sqlite3* conn_ = nullptr;
};

// Runs 18 expressions with 15 argument lists each over one generated table, once through FTS5's
// snippet() and once through kSnippetFunction, and wants the same rows, texts and error codes from
// both.
TEST_F(SnippetTest, AnswersWhatSnippetAnswersForEveryTextAndArgument) {
  // Words with accents, decomposed marks, non-Latin scripts, symbols the tokeniser splits
  // on, and malformed UTF-8 (a stray continuation byte, a cut lead byte, a surrogate,
  // U+FFFE, an overlong form, a run of continuation bytes); separators with sentence ends,
  // every kind of white space, and a NUL byte.
  const std::vector<std::string> words = {
      "budget", "Budget", "BUDGET", "plans", "roadmap", "and", "q3", "café", "cafe", "naïve", "straße", "über",
      "e\u0301te\u0301", "\u0301acute", "привет", "Мир", "会议", "纪要", "東京", "مرحبا", "שלום", "γειά", "x²",
      "٣", "ﬁne", "🙂", "𝒜lpha", "Ⅻ", "ǅemal", "don't", "co-op", "a\xff" "b", "\x80", "c\xc3", "\xed\xa0\x80z",
      "\xef\xbf\xbe", "\xc0\xaf" "d", "\xf8\x88\x80\x80\x80" "e", "\xfe" "f", "ab\xcc\x81" "c"};
  // Repeated entries make a plain space more likely. The entry with a NUL needs its length of 3,
  // since a plain literal would end after the first space.
  const std::vector<std::string> seps = {" ",   " ",   " ",   ", ",   ". ",  ": ",  "! ", "? ",  " - ", "\n",
                                         "\t",  "... ", " (", ") ",   " «",  "» ",  ".",  ":",   "\r\n", ".\r\n", ":\r ", ". (", ": -", ".\n\n",
                                         "\u00a0", "_", "/", " \u0301 ", std::string(" \0 ", 3), ".  \t"};
  // The fixed seed gives the same texts on each run of a build, so a failure can be repeated.
  std::mt19937 rng(11);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto text = [&](size_t n) {
    std::string t;
    // One text in four starts with a separator, even when n is 0, so a text may hold no token at
    // all and yet not be empty.
    if (rng() % 4 == 0) t += pick(seps);
    for (size_t i = 0; i < n; ++i) {
      if (i) t += pick(seps);
      t += pick(words);
    }
    if (n && rng() % 2) t += pick(seps);
    return t;
  };
  // One transaction spares a commit for each of the 160 inserts.
  ASSERT_EQ(sqlite3_exec(conn_, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < 160; ++i) {
    // Every eighth row has a transcript of 300 to 1799 words, far longer than the snippets asked
    // for. The others have 0 to 29.
    size_t n = (i % 8 == 0) ? 300 + rng() % 1500 : rng() % 30;
    // Row 4 gets an empty transcript (4 % 9 == 4) and row 5 gets NULL notes (5 % 6 == 5), so empty
    // and NULL columns are both covered.
    insert(text(rng() % 5), i % 9 == 4 ? "" : text(n), text(rng() % 25), i % 6 == 5);
  }
  ASSERT_EQ(sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

  std::vector<std::string> exprs = {"budget",          "budget AND plans", "budget OR roadmap OR q3",
                                    "\"budget plans\"", "\"and budget\" OR cafe", "bud*",
                                    "NEAR(budget plans, 3)", "ete OR acute",   "привет OR мир OR 会议",
                                    "fine OR xii",      "a OR b OR c OR d OR e OR f", "z",
                                    "budget budget",    "transcript : roadmap", "{title notes} : budget",
                                    "^budget",          "budget NOT plans", "\"q3 and\" OR (naive AND strasse)"};
  // Each list is column, opening mark, closing mark, ellipsis and token count. Column -1 leaves
  // the choice to the function, 0 is the unindexed id and 9 lies past the last column, which is 3.
  // The counts run from -4 to 2147483647 to cover values outside the usual range.
  const std::vector<std::string> args = {
      "2, '<mark>', '</mark>', '…', 12", "3, '<mark>', '</mark>', '…', 12", "1, '<mark>', '</mark>', '…', 12",
      "-1, '[', ']', '...', 12",          "0, '[', ']', '...', 12",          "2, '[', ']', '', 1",
      "2, '[', ']', '~', 2",              "2, '[', ']', '~', 3",             "-1, '[', ']', '~', 0",
      "2, '[', ']', '~', -4",             "2, NULL, NULL, NULL, 5",          "2, '<b>', '</b>', '…', 64",
      "2, 'a' || char(0) || 'b', ']', '~', 6", "9, '[', ']', '~', 12",      "2, '[', ']', '~', 2147483647"};
  size_t compared = 0;
  for (const auto& expr : exprs) {
    for (const auto& a : args) {
      auto want = answers("snippet", a, expr);
      auto got = answers(kSnippetFunction, a, expr);
      // An expression that does not parse must be refused through both functions. It then has no
      // rows to compare and is skipped.
      ASSERT_EQ(want.has_value(), got.has_value()) << expr;
      if (!want) continue;
      ASSERT_EQ(got->size(), want->size()) << expr << " / " << a;
      for (size_t k = 0; k < want->size(); ++k) {
        ASSERT_EQ((*got)[k], (*want)[k]) << expr << " / " << a << " row " << k;
        ++compared;
      }
    }
  }
  // Skipped expressions and empty results compare nothing, so without this floor the test could
  // pass having checked very little.
  EXPECT_GT(compared, 5000u) << "the corpus should give many rows to compare";
}

TEST_F(SnippetTest, WrongArgumentCountIsRefused) {
  // The function runs only for a matching row, so without this one the step below would end with
  // SQLITE_DONE and no error.
  insert("t", "budget", "", false);
  sqlite3_stmt* s = nullptr;
  // Preparing succeeds although only three arguments follow the table, where the comparison test
  // passes five. The count is checked when the function is called, so the error shows at the step.
  ASSERT_EQ(sqlite3_prepare_v2(conn_, "SELECT tq_snippet(t, 2, '[', ']') FROM t WHERE t MATCH 'budget'", -1, &s,
                               nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_step(s), SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_errmsg(conn_), "wrong number of arguments to function tq_snippet()");
  sqlite3_finalize(s);
}

}  // namespace
}  // namespace tq::db::detail
