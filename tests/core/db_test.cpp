// Opening, schema upgrades, index repair, meetings and keyword search.
#include "core/db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tq::db {
namespace {

namespace fsys = std::filesystem;

// Gives each test a folder of its own. The database file does not exist until a test opens it or
// writes it, so a test can put an old or damaged file at path_ first.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and dir_ can
    // be set only after the call.
    std::string tmpl = (fsys::temp_directory_path() / "tq-db-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "quennet.sqlite").string();
  }
  void TearDown() override { fsys::remove_all(dir_); }

  // Each call opens the same file again, and with that repeats the schema upgrade and index
  // repair. Tests close one Db and call this again to see what a reopen does.
  Db open_db() {
    auto r = Db::open(path_);
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return std::move(r).value();
  }

  // Runs raw SQL on the file through a connection of its own.
  void raw_exec(const std::string& sql) {
    // This connection bypasses Db, so a test can store values and index rows that Db would not
    // write. Without an explicit BEGIN each statement commits by itself, and a Db that is already
    // open sees the change in its next read.
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &c), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(c);
  }

  static int64_t count(Db& db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.raw(), sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    int64_t n = -1;
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  }

  static Meeting meeting(std::string id, std::string title, int64_t started, std::string transcript,
                         std::string raw = "", std::string enhanced = "") {
    Meeting m;
    m.id = std::move(id);
    m.title = std::move(title);
    m.started_at = started;
    // The end is always ten minutes after the start, so a start of 100 gives 700. linked_event_id
    // keeps its default unless a test sets it.
    m.ended_at = started + 600;
    m.transcript = std::move(transcript);
    m.raw_notes = std::move(raw);
    m.enhanced_notes = std::move(enhanced);
    return m;
  }

  fsys::path dir_;
  std::string path_;
};

// Opens the file three times. SQLite raises schema_version whenever the schema changes, so equal
// values at the second and third open show that reopening a current file leaves the schema alone.
TEST_F(DbTest, NewFileGetsWholeSchemaAndReopensUnchanged) {
  {
    Db db = open_db();
    // The full-text table keeps its data in further tables named after it. They and SQLite's own
    // tables are left out, so 15 counts ordinary tables only and must change whenever one is
    // added.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'meetings_fts%'"
                        " AND name NOT LIKE 'sqlite_%'"),
              15);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'meetings_fts'"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), 2);
    EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
    ASSERT_TRUE(db.upsert(meeting("m1", "Kickoff", 100, "hello there")).ok());
  }
  std::string schema_before;
  {
    Db db = open_db();
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meetings_fts"), 1);
    EXPECT_EQ(count(db, "PRAGMA schema_version") > 0, true);
    schema_before = std::to_string(count(db, "PRAGMA schema_version"));
  }
  Db db = open_db();
  EXPECT_EQ(std::to_string(count(db, "PRAGMA schema_version")), schema_before);
}

TEST_F(DbTest, OldFileGainsMissingColumnsInOrderAndKeepsRows) {
  // Builds a file with only three tables in an older shape: profiles lack embedder_tag, and
  // suggestions have source but not the other late columns. One row in each table shows whether
  // the upgrade keeps data.
  raw_exec(R"sql(
    CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, started_at INTEGER NOT NULL,
      ended_at INTEGER NOT NULL, transcript TEXT NOT NULL, raw_notes TEXT NOT NULL,
      enhanced_notes TEXT NOT NULL, linked_event_id TEXT);
    INSERT INTO meetings VALUES ('old', 'Budget review', 10, 20, 'we discussed the budget', '', '', NULL);
    CREATE TABLE speaker_profiles (id TEXT PRIMARY KEY, name TEXT NOT NULL, embedding BLOB NOT NULL,
      segment_count INTEGER NOT NULL DEFAULT 0, meeting_count INTEGER NOT NULL DEFAULT 1,
      created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
    INSERT INTO speaker_profiles VALUES ('p1', 'Maren', x'0000803F', 3, 1, 5, 6);
    CREATE TABLE speaker_suggestions (meeting_id TEXT NOT NULL, speaker TEXT NOT NULL, name TEXT NOT NULL,
      support INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, source TEXT NOT NULL DEFAULT 'x',
      PRIMARY KEY (meeting_id, speaker));
    INSERT INTO speaker_suggestions VALUES ('old', 'Speaker 1', 'Maren', 2, 7, 'screen');
  )sql");
  Db db = open_db();

  auto profiles = db.list_speaker_profiles();
  ASSERT_TRUE(profiles.ok()) << profiles.error().chain();
  ASSERT_EQ(profiles->size(), 1u);
  // The row was stored before the column existed, so this value can only come from the upgrade.
  EXPECT_EQ((*profiles)[0].embedder_tag, "wespeaker-voxceleb-cam-plus");
  // The stored bytes 00 00 80 3F, read as a little-endian 32-bit float, are 0x3F800000, which is
  // 1.0.
  EXPECT_EQ((*profiles)[0].embedding, std::vector<float>{1.0f});

  // source existed already; the other three are added after it, in order.
  std::vector<std::string> cols;
  sqlite3_stmt* s = nullptr;
  // table_info returns columns in table order with the name in column 1. ALTER TABLE appends at
  // the end, so this list also shows the order in which the columns were added.
  ASSERT_EQ(sqlite3_prepare_v2(db.raw(), "PRAGMA table_info(speaker_suggestions)", -1, &s, nullptr), SQLITE_OK);
  while (sqlite3_step(s) == SQLITE_ROW) cols.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  sqlite3_finalize(s);
  EXPECT_EQ(cols, (std::vector<std::string>{"meeting_id", "speaker", "name", "support", "created_at", "source",
                                            "confidence", "auto_applied", "profile_id"}));

  auto sugg = db.speaker_suggestions_for("old");
  ASSERT_TRUE(sugg.ok()) << sugg.error().chain();
  ASSERT_EQ(sugg->size(), 1u);
  // The added columns must read as zero, false and absent for an old row, while the source it
  // already had stays as it was.
  EXPECT_EQ((*sugg)[0].confidence, 0.0f);
  EXPECT_EQ((*sugg)[0].source, "screen");
  EXPECT_FALSE((*sugg)[0].auto_applied);
  EXPECT_EQ((*sugg)[0].profile_id, std::nullopt);

  // The old file had no index at all: it is built on open.
  auto hits = db.search_meetings("budget", 50);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].meeting_id, "old");
}

TEST_F(DbTest, IndexMissingARowIsRebuiltWhole) {
  {
    Db db = open_db();
    ASSERT_TRUE(db.upsert(meeting("a", "Alpha", 1, "apples")).ok());
    ASSERT_TRUE(db.upsert(meeting("b", "Beta", 2, "bananas")).ok());
  }
  // One index row goes and a stray one comes, so the index again holds two rows for two meetings.
  // Comparing the counts alone would not notice, so the check on open has to look at the ids.
  raw_exec("DELETE FROM meetings_fts WHERE meeting_id = 'a';"
           "INSERT INTO meetings_fts (meeting_id, title, transcript, notes) VALUES ('gone', 'x', 'apples', '');");
  Db db = open_db();
  // A total of 2 also shows that b, whose row was intact, was not indexed a second time by the
  // rebuild.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meetings_fts"), 2);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meetings_fts WHERE meeting_id = 'a'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meetings_fts WHERE meeting_id = 'gone'"), 0);
}

TEST_F(DbTest, UnusableFilesFailToOpenAndStayUntouched) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file written
    std::string path_suffix;
    std::string expect;
  };
  std::string garbage(4096, 'x');
  // The 15 characters and the NUL form the 16-byte signature of an SQLite file, and 4080 bytes of
  // 0xFF fill it up to 4096. The file is therefore recognised as a database and fails only on the
  // header fields after the signature.
  std::string bad_header = std::string("SQLite format 3") + '\0' + std::string(4080, '\xff');
  const Case cases[] = {
      {"not sqlite", garbage, "", "file is not a database"},
      {"corrupt header", bad_header, "", "database disk image is malformed"},
      {"missing folder", "", "/no/such/dir/q.sqlite", "unable to open database file"},
      {"nul in path", "", std::string("/q") + '\0' + "x.sqlite", "nul byte found"},
  };
  for (const auto& c : cases) {
    // An empty suffix means path_ itself. In the last case the path has a NUL inside, where a C
    // string would end and name another file, so the path must be refused before SQLite gets it.
    std::string p = c.path_suffix.empty() ? path_ : dir_.string() + c.path_suffix;
    if (!c.content.empty()) {
      std::ofstream(p, std::ios::binary) << c.content;
    }
    auto r = Db::open(p);
    ASSERT_FALSE(r.ok()) << c.name;
    // The corrupt header case is held only to failing and to leaving the file as it was; its
    // message is not compared. The std::string makes this a comparison of text, not of pointers.
    if (c.name != std::string("corrupt header")) {
      EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << c.name << ": " << r.error().message();
    }
    if (!c.content.empty()) {
      // A failed open must not have written to the file, so the bytes are compared with those
      // stored above. The file is then removed because the next case uses the same path.
      auto after = fs::read_file(p);
      ASSERT_TRUE(after.ok());
      EXPECT_EQ(*after, c.content) << c.name;
      fsys::remove(p);
    }
  }
}

// Both notes are trimmed before they are compared, so "same" and "  same  " give one copy.
// Different notes are joined with the enhanced ones first and a blank line between: " polished "
// and " mine " give "polished\n\nmine". An empty side adds no blank line.
TEST(DbNotes, IndexedNotesText) {
  struct Case {
    const char* enhanced;
    const char* raw;
    const char* want;
  };
  const Case cases[] = {
      {"  word \n", "", "word"},
      {"", "  raw notes\t", "raw notes"},
      {"same", "  same  ", "same"},
      {" polished ", " mine ", "polished\n\nmine"},
      {"", "", ""},
      {"\u3000e\u3000", "", "e"},  // Unicode white space trims too
  };
  for (const auto& c : cases) EXPECT_EQ(fts_notes_text(c.enhanced, c.raw), c.want) << c.enhanced << "|" << c.raw;
}

TEST(DbMeetingJson, WritesFixedOrderAndReadsStrictly) {
  Meeting m;
  m.id = "m1";
  m.title = "T";
  m.started_at = 5;
  m.ended_at = 6;
  m.transcript = "x";
  // Compared as text because the field order is part of the format. An absent linked event is
  // written as null, not left out.
  EXPECT_EQ(json::dump(m.to_json()),
            R"({"id":"m1","title":"T","started_at":5,"ended_at":6,"transcript":"x","raw_notes":"",)"
            R"("enhanced_notes":"","linked_event_id":null})");

  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // An object may carry unknown fields and may omit linked_event_id, but no other field may be
  // missing or appear twice. The array form goes by position and needs all eight values, so seven
  // fail even though only the optional one is absent.
  const Case cases[] = {
      {R"({"id":"a","title":"t","started_at":1,"ended_at":2,"transcript":"","raw_notes":"","enhanced_notes":"","x":1})",
       nullptr},
      {R"({"id":"a","title":"t","started_at":1,"ended_at":2,"transcript":"","raw_notes":"","enhanced_notes":"",)"
       R"("linked_event_id":"ev"})",
       nullptr},
      {R"(["a","t",1,2,"","","",null])", nullptr},
      {R"({"id":"a","started_at":1,"ended_at":2,"transcript":"","raw_notes":"","enhanced_notes":""})",
       "missing field `title`"},
      {R"({"id":"a","id":"b","title":"t","started_at":1,"ended_at":2,"transcript":"","raw_notes":"",)"
       R"("enhanced_notes":""})",
       "duplicate field `id`"},
      {R"(["a","t",1,2,"","",""])", "invalid length 7"},
      {R"({"id":"a","title":"t","started_at":"1","ended_at":2,"transcript":"","raw_notes":"","enhanced_notes":""})",
       "started_at"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse_strict(c.text);
    // A parse error is carried into the same result type, so a case passes whether the parser or
    // from_json refuses the text.
    Result<Meeting> r = parsed.ok() ? Meeting::from_json(*parsed) : Result<Meeting>(parsed.error());
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
  // Cases 0 and 1 are picked by position, so new cases belong after them.
  auto with_event = Meeting::from_json(*json::parse_strict(cases[1].text));
  EXPECT_EQ(with_event->linked_event_id, std::optional<std::string>("ev"));
  auto without = Meeting::from_json(*json::parse_strict(cases[0].text));
  EXPECT_EQ(without->linked_event_id, std::nullopt);
}

// Saves a meeting, gives it rows in five dependent tables, then saves it again under the same id.
// A save that deleted and reinserted the meeting could take those rows with it, and the counts
// below would show that.
TEST_F(DbTest, UpsertUpdatesInPlaceKeepingDependentRows) {
  Db db = open_db();
  // Raw and enhanced notes are equal on purpose, so that the indexed notes should be a single
  // "raw".
  Meeting m = meeting("m1", "Draft title", 100, "first transcript", "raw", "raw");
  ASSERT_TRUE(db.upsert(m).ok());
  ASSERT_TRUE(db.set_slides("m1", {{"m1", 5, "slide"}}).ok());
  ASSERT_TRUE(db.insert_todos("m1", {{"ship it", "Maren"}}, 1000).ok());
  ASSERT_TRUE(db.set_meeting_segments("m1", {{"m1", 0, 0, 10, "You", "hi"}}).ok());
  ASSERT_TRUE(db.set_meeting_audio({"m1", "/tmp/rec.wav", std::nullopt, 7}).ok());
  QuorvaneSummary q;
  q.meeting_id = "m1";
  ASSERT_TRUE(db.set_quorvane_summary(q).ok());

  m.title = "Final title";
  m.transcript = "second transcript";
  m.linked_event_id = "ev1";
  ASSERT_TRUE(db.upsert(m).ok());

  auto got = db.get("m1");
  ASSERT_TRUE(got.ok() && got->has_value());
  // Compares the whole record, so a column that the second save forgot to update shows up here.
  EXPECT_EQ(**got, m);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meetings"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM slides"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM todos"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meeting_segments"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meeting_audio"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM quorvane_summary"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meetings_fts"), 1);
  // Equal notes are indexed once.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meetings_fts WHERE notes = 'raw'"), 1);
  // "draft" stood only in the first title, so no hits means the old index text is gone. "final" is
  // now in the title and "second" in the transcript, which shows that the words of a query may
  // match in different columns.
  EXPECT_EQ(db.search_meetings("draft", 50)->size(), 0u);
  EXPECT_EQ(db.search_meetings("final second", 50)->size(), 1u);
}

TEST_F(DbTest, ReadsFailOnNullOrWronglyTypedValues) {
  Db db = open_db();
  ASSERT_TRUE(db.upsert(meeting("m1", "T", 1, "x")).ok());
  ASSERT_TRUE(db.upsert(meeting("m2", "U", 2, "y")).ok());
  struct Case {
    const char* corrupt;
    const char* column;
  };
  // SQLite keeps these values although they do not fit the column type: text that is no number, a
  // blob in a text column, and 2.5, which has no exact integer form. The reading code therefore
  // has to check the types itself.
  const Case cases[] = {
      {"UPDATE meetings SET started_at = 'soon' WHERE id = 'm2'", "started_at"},
      {"UPDATE meetings SET title = x'41' WHERE id = 'm2'", "title"},
      {"UPDATE meetings SET linked_event_id = x'00' WHERE id = 'm2'", "linked_event_id"},
      {"UPDATE meetings SET ended_at = 2.5 WHERE id = 'm2'", "ended_at"},
  };
  for (const auto& c : cases) {
    // Restores the second meeting before each case, so that only one column is bad at a time and
    // the error can be tied to it.
    raw_exec("UPDATE meetings SET title = 'U', started_at = 2, ended_at = 3, linked_event_id = NULL WHERE id = 'm2'");
    // A list that succeeds here proves the reset worked, so the failure below comes from this case
    // alone.
    ASSERT_TRUE(db.list().ok());
    raw_exec(c.corrupt);
    auto one = db.get("m2");
    ASSERT_FALSE(one.ok()) << c.corrupt;
    EXPECT_NE(one.error().message().find(c.column), std::string::npos) << one.error().message();
    auto all = db.list();
    ASSERT_FALSE(all.ok()) << c.corrupt;
    auto text = db.list_json();
    ASSERT_FALSE(text.ok()) << c.corrupt;
    // list and list_json must report a bad row with the same message.
    EXPECT_EQ(text.error().message(), all.error().message());
    // The bad value fails only the reads that reach its row; the other meeting can still be loaded
    // by id.
    EXPECT_TRUE(db.get("m1").ok());
  }
}

// Checks that list_json gives the same bytes as mapping each meeting and dumping the array. The
// stored texts hold what JSON must escape, and one of them is over five million bytes long.
TEST_F(DbTest, ListTextIsTheDumpOfEveryStoredMeeting) {
  Db db = open_db();
  std::string big;
  while (big.size() < 5'000'000) big += "Speaker 1: a line with \"quotes\", a \\ and a tab\there.\n";
  std::string controls;
  // Adds every byte from 0x00 to 0x1F. The NUL comes first, so code that treated the text as a C
  // string would lose all of it.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7f\"\\/ é 会议 🙂 \u2028";
  Meeting a = meeting("a", "Title \"quoted\"", -5, big, controls, "## Notes\n- <b>x</b>");
  a.linked_event_id = "ev\n1";
  // This meeting shares its start time with the next, so list and list_json must also agree on the
  // order of ties.
  Meeting b = meeting("b", "", 9'000'000'000'000, "", "", "");
  Meeting c = meeting("c", controls, 9'000'000'000'000, "x", "y", "z");  // same start as b
  for (const auto& m : {a, b, c}) ASSERT_TRUE(db.upsert(m).ok());

  auto all = db.list();
  ASSERT_TRUE(all.ok());
  Json want = Json::array();
  for (const auto& m : *all) want.push_back(m.to_json());
  auto text = db.list_json();
  ASSERT_TRUE(text.ok()) << text.error().message();
  // EXPECT_TRUE keeps a failure from printing two strings of several megabytes.
  EXPECT_TRUE(*text == json::dump(want)) << "the written text differs from the dump";
  // The list runs from newest to oldest, so the meeting that starts at -5 is last, at index 2.
  // Parsing it back shows that the escapes restore the text.
  EXPECT_EQ(json::parse_strict(*text)->at(2), a.to_json());

  // Text the store holds that is not UTF-8 fails the list, as the mapped read does.
  raw_exec("UPDATE meetings SET transcript = CAST(x'61ff62' AS TEXT) WHERE id = 'c'");
  // The byte 0xFF cannot occur in UTF-8, but the cast makes SQLite store the value as text. A type
  // check alone would let it through, so the content has to be checked too.
  auto bad = db.list_json();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), db.list().error().message());
  raw_exec("DELETE FROM meetings");
  // An empty store must still give a valid JSON array, not an empty string.
  EXPECT_EQ(*db.list_json(), "[]");
}

TEST_F(DbTest, DeleteRemovesEveryPerMeetingRowAndTheIndexRow) {
  Db db = open_db();
  ASSERT_TRUE(db.upsert(meeting("m1", "Doomed", 1, "budget talk")).ok());
  ASSERT_TRUE(db.upsert(meeting("m2", "Kept", 2, "budget talk")).ok());
  // Both meetings get one row in every per-meeting table. The first then shows what the delete
  // removes and the second shows that it removes nothing else.
  for (const char* id : {"m1", "m2"}) {
    ASSERT_TRUE(db.set_slides(id, {{id, 1, "s"}}).ok());
    ASSERT_TRUE(db.set_speaker_suggestions(id, {{id, "Speaker 1", "Maren", 1, 1, 0.5f, "vlm", false, {}}}).ok());
    ASSERT_TRUE(db.set_speaker_name_hints(id, {{id, "Speaker 1", "Maren", "screen", 1, 1}}).ok());
    ASSERT_TRUE(db.set_meeting_roster(id, {{id, 0, "Maren", 1}}).ok());
    ASSERT_TRUE(db.set_meeting_invitees(id, {{id, 0, "Maren", 1}}).ok());
    ASSERT_TRUE(db.set_meeting_attendance(id, {{id, 0, "Maren", "teams", 1, {}, 1}}).ok());
    ASSERT_TRUE(db.set_speaker_confirmation({id, "Speaker 1", "Maren", 1}).ok());
    ASSERT_TRUE(db.insert_todos(id, {{"t", "a"}}, 1).ok());
    ASSERT_TRUE(db.set_meeting_segments(id, {{id, 0, 0, 1, "You", "x"}}).ok());
    ASSERT_TRUE(db.set_meeting_audio({id, "/a.wav", "/b.wav", 1}).ok());
    QuorvaneSummary q;
    q.meeting_id = id;
    ASSERT_TRUE(db.set_quorvane_summary(q).ok());
  }
  ASSERT_TRUE(db.delete_meeting("m1").ok());
  // The loop checks only the tables named here. A new per-meeting table needs a row in the setup
  // above and its name in this list.
  for (const char* table : {"slides", "speaker_suggestions", "speaker_name_hints", "meeting_roster",
                            "meeting_invitees", "meeting_attendance", "speaker_confirmations", "todos",
                            "meeting_segments", "meeting_audio", "quorvane_summary", "meetings_fts"}) {
    EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE meeting_id = 'm1'"), 0) << table;
    EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE meeting_id = 'm2'"), 1) << table;
  }
  auto hits = db.search_meetings("budget", 50);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].meeting_id, "m2");
  // Deleting an unknown id counts as success and changes nothing, so the kept meeting is still
  // there below.
  EXPECT_TRUE(db.delete_meeting("never-saved").ok());
  EXPECT_EQ(db.list()->size(), 1u);
}

// The query words as the searches form them: runs of letters and numbers, lower-cased.
std::vector<std::string> search_words_for_test(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  // Works on code points, not bytes, so letters outside ASCII stay whole. "Q3, co-op" gives "q3",
  // "co" and "op", and a run of separators adds no empty words.
  for (char32_t c : text::decode_utf8(s)) {
    if (text::is_alphanumeric(c)) {
      text::append_utf8(cur, c);
    } else if (!cur.empty()) {
      out.push_back(text::to_lower(cur));
      cur.clear();
    }
  }
  // The last word has no separator after it, so the loop has not stored it yet.
  if (!cur.empty()) out.push_back(text::to_lower(cur));
  return out;
}

class DbSearchTest : public DbTest {
 protected:
  void SetUp() override {
    // Has to come first, because open_db uses the path that the base set-up creates. This is also
    // why db_ is an optional, filled in afterwards.
    DbTest::SetUp();
    db_.emplace(open_db());
    // Other tests depend on these texts and start times. "budget" is a word in two meetings and
    // "roadmap" in two, "title-only" has its hit in the title, "notes-only" has no transcript, and
    // "bare" has neither transcript nor notes. Adding a meeting can change the hit counts and the
    // order of recent meetings.
    const Meeting ms[] = {
        meeting("budget", "Quarterly planning", 300, "The budget review for Q3 needs sign-off before Friday."),
        meeting("cafe", "Coffee chat", 200, "We met at the café downtown and talked about hiring."),
        meeting("title-only", "Roadmap offsite", 100, "Long discussion of nothing in particular."),
        meeting("notes-only", "Empty call", 50, "", "", "Follow up with legal about contracts"),
        meeting("bare", "Standalone roadmap", 40, ""),
        meeting("order", "Order", 30, "review budget later"),
        meeting("cjk", "Международная встреча", 20, "会议 纪要 Привет коллеги"),
    };
    for (const auto& m : ms) ASSERT_TRUE(db_->upsert(m).ok());
  }
  // Keeps the order of the hits, so a test that cares only about the set has to sort.
  std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.meeting_id);
    return out;
  }
  // Still open when the base TearDown removes the folder, since members are destroyed after it.
  // POSIX allows open files to be unlinked.
  std::optional<Db> db_;
};

TEST_F(DbSearchTest, EveryWordMustMatchWhateverCaseAccentOrPunctuation) {
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    V want;  // as a set: compared sorted
  };
  // "Budget, Q3-review!" becomes the words budget, q3 and review, and only one meeting has all
  // three. Word order does not count, so "BUDGET review" also finds "review budget later". "budget
  // hiring" finds nothing because its words are in different meetings.
  const Case cases[] = {
      {"Budget, Q3-review!", {"budget"}},
      {"BUDGET review", {"budget", "order"}},
      {"budget friday", {"budget"}},
      {"budget hiring", {}},
      {"cafe", {"cafe"}},
      {"Café", {"cafe"}},
      {"CAFÉ downtown", {"cafe"}},
      {"привет", {"cjk"}},
      {"会议", {"cjk"}},
      {"международная", {"cjk"}},
  };
  for (const auto& c : cases) {
    auto r = db_->search_meetings(c.query, 50);
    ASSERT_TRUE(r.ok()) << c.query << ": " << r.error().message();
    V got = ids(*r);
    // Sorted because rank order is not what this test is about.
    std::sort(got.begin(), got.end());
    V want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }
}

TEST_F(DbSearchTest, QuerySyntaxInUserTextIsInert) {
  // Each of these would be an operator, a column filter, a prefix or a syntax error if it
  // reached the full-text engine as typed.
  const char* queries[] = {
      "\"",         "\"budget",     "budget\"",       "*",          "budg*",      "title:budget",
      "transcript:", "NEAR(budget review)", "budget OR", "AND",        "NOT budget", "-budget",
      "^budget",    "(",            ")budget(",       "{title}: x", "budget + review", "'",
      "\\",         "\u0345",       "\u200b",         "🙂",         "budget\u0000review",
  };
  for (const char* q : queries) {
    auto r = db_->search_meetings(q, 50);
    EXPECT_TRUE(r.ok()) << q << ": " << r.error().message();
    // The typed text is combined with a term that has a quote inside and with a bare operator
    // name, since this search builds its expression from several terms. Only success is required
    // here; the hits are checked below.
    auto any = db_->search_meetings_any({q, "x\"y", "NEAR"}, 6);
    EXPECT_TRUE(any.ok()) << q << ": " << any.error().message();
  }
  // Operators are words like any other.
  EXPECT_EQ(ids(*db_->search_meetings("budg*", 50)).size(), 0u);
  EXPECT_EQ(ids(*db_->search_meetings("title:budget", 50)).size(), 0u);  // no meeting holds "title"
  // NOT is searched for as the word "not", and every word must match. No meeting has it, because
  // "nothing" is a different token.
  EXPECT_EQ(ids(*db_->search_meetings("NOT budget", 50)).size(), 0u);
  // The stray quote is dropped and "budget" remains, which two meetings hold.
  EXPECT_EQ(db_->search_meetings("\"budget", 50)->size(), 2u);
  // Punctuation alone runs nothing and finds nothing.
  EXPECT_TRUE(db_->search_meetings(" ,.;!? ", 50)->empty());
  // Terms without a word in them drop out. With none left, the search must return an empty list,
  // not pass an empty expression on and fail.
  EXPECT_TRUE(db_->search_meetings_any({"", "--", "  "}, 6)->empty());
}

TEST_F(DbSearchTest, AnyTermMatchesAndMultiWordTermsMatchAsPhrases) {
  // One matching term is enough, so the second finds the café meeting alone. The first has two
  // words, which must stand side by side in this order.
  auto r = db_->search_meetings_any({"budget review", "hiring"}, 6);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> got = ids(*r);
  std::sort(got.begin(), got.end());
  // "order" holds "review budget", the other way round.
  EXPECT_EQ(got, (std::vector<std::string>{"budget", "cafe"}));
  auto adjacent = db_->search_meetings_any({"Q3 needs"}, 6);
  EXPECT_EQ(ids(*adjacent), std::vector<std::string>{"budget"});
}

TEST_F(DbSearchTest, SnippetsMarkHitsAndFallBackFromTranscriptToNotesToTitle) {
  // Wants exactly one hit, so each query below must use a word that only one meeting contains. The
  // default hit avoids indexing an empty list after a failure.
  auto find = [&](const char* q) {
    auto r = db_->search_meetings(q, 50);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 1u) << q;
    return r->empty() ? SearchHit{} : (*r)[0];
  };
  SearchHit b = find("friday");
  EXPECT_EQ(b.title, "Quarterly planning");
  EXPECT_EQ(b.started_at, 300);
  // The query was lower-case, but the snippet marks the word as it is stored, with its capital.
  EXPECT_NE(b.snippet.find("<mark>Friday</mark>"), std::string::npos) << b.snippet;
  // FTS5's bm25 gives negative numbers for matches, and lower means better.
  EXPECT_LT(b.rank, 0.0);
  // A title hit still shows the transcript's opening.
  SearchHit t = find("offsite");
  // rfind with position 0 tests whether the snippet starts with this text. No <mark> may appear,
  // because the hit is in the title and the snippet comes from the transcript.
  EXPECT_EQ(t.snippet.rfind("Long discussion", 0), 0u) << t.snippet;
  EXPECT_EQ(t.snippet.find("<mark>"), std::string::npos);
  // No transcript: the notes.
  SearchHit n = find("legal");
  EXPECT_NE(n.snippet.find("<mark>legal</mark>"), std::string::npos) << n.snippet;
  // Neither: the title.
  SearchHit s = find("standalone");
  EXPECT_EQ(s.snippet, "<mark>Standalone</mark> roadmap");
  // The snippet keeps raw text and cuts long text with an ellipsis.
  ASSERT_TRUE(db_->upsert(meeting("long", "L", 1,
                                  "one two three four five six seven eight nine ten eleven twelve thirteen "
                                  "fourteen fifteen <b>zebra</b> sixteen seventeen eighteen nineteen twenty"))
                  .ok());
  // The tags in the text count as tokens too, which makes 23 in all. That is more than a snippet
  // of 12 can hold, so an ellipsis must appear. The stored <b> comes back unescaped around the
  // mark.
  SearchHit l = find("zebra");
  EXPECT_NE(l.snippet.find("<b><mark>zebra</mark></b>"), std::string::npos) << l.snippet;
  EXPECT_NE(l.snippet.find("…"), std::string::npos) << l.snippet;
}

TEST_F(DbSearchTest, ResultsComeBestFirstWithinTheLimit) {
  ASSERT_TRUE(db_->upsert(meeting("dense", "D", 5, "roadmap roadmap roadmap roadmap")).ok());
  // Finds the new meeting and the two seeded ones with "roadmap" in the title, so three hits are
  // there to be ordered.
  auto r = db_->search_meetings("roadmap", 50);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].meeting_id, "dense");
  // A lower rank is better, so ranks must not fall along the list; equal ones are allowed.
  for (size_t i = 1; i < r->size(); ++i) EXPECT_LE((*r)[i - 1].rank, (*r)[i].rank);
  EXPECT_EQ(db_->search_meetings("roadmap", 2)->size(), 2u);
}

// Takes one plain SQL statement as the reference and wants fts_search to return the same hits in
// the same order. The corpus, the stray index rows and the two limits aim at the places where a
// search built in another way could differ.
TEST_F(DbSearchTest, HitsEqualThoseOfOneStatementSelectingSnippetAndRank) {
  // A generated corpus: accents, non-Latin scripts, punctuation and sentence ends around
  // the words, repeated terms, long and short texts, and hits in each column alone.
  const std::vector<std::string> vocab = {
      "budget", "Budget", "BUDGET", "café",  "cafe",   "naïve",  "Ünïcödé", "straße",  "roadmap", "plans",
      "and",    "über",   "привет", "Мир",   "会议",   "纪要",   "東京",    "مرحبا",   "שלום",    "γειά",
      "q3",     "x²",     "٣",      "ﬁne",   "e\u0301t\u0301e", "don't", "co-op", "🙂", "Ⅻ",    "ǅemal"};
  const std::vector<std::string> seps = {" ", " ", " ", ", ", ". ", ": ", "! ", "? ", " - ", "\n", "\t", "... ",
                                         " (", ") ", " «", "» ", " — ", "\u00a0", "_", "/", ".\n\n", " \"", "\" "};
  std::mt19937 rng(7);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto text = [&](size_t words) {
    std::string t;
    for (size_t i = 0; i < words; ++i) {
      if (i) t += pick(seps);
      t += pick(vocab);
    }
    if (words && rng() % 2) t += ".";
    return t;
  };
  ASSERT_EQ(sqlite3_exec(db_->raw(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);  // one flush, not 120
  for (int i = 0; i < 120; ++i) {
    // Every fifth transcript has 400 to 999 words, the others 0 to 39.
    size_t n = (i % 5 == 0) ? 400 + rng() % 600 : rng() % 40;
    // The remainders mix empty and filled columns. For i = 3 the transcript and both notes are
    // empty, so a snippet can only come from the title. For i = 4 both kinds of notes are
    // generated.
    Meeting m = meeting("gen" + std::to_string(i), text(1 + rng() % 4), 1000 + i, i % 7 == 3 ? "" : text(n),
                        i % 3 ? text(rng() % 30) : "", i % 4 ? "" : text(rng() % 20));
    // Runs inside the transaction opened above, so upsert has to work when its caller has already
    // begun one.
    ASSERT_TRUE(db_->upsert(m).ok());
  }
  // Index rows without a meeting (an interrupted writer, or a meeting id that is NULL) are
  // no hits of the statement, which joins meetings; among the first ranks they must not
  // cost a search its rows.
  for (int i = 0; i < 30; ++i) {
    std::string t = text(1 + rng() % 12);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_->raw(),
                                 "INSERT INTO meetings_fts (meeting_id, title, transcript, notes) VALUES (?1, ?2, ?2, '')",
                                 -1, &s, nullptr),
              SQLITE_OK);
    std::string ghost = "ghost" + std::to_string(i);
    // Every third row binds nothing, and an unbound parameter is NULL. That gives 10 rows with a
    // NULL id and 20 with the id of a meeting that does not exist.
    if (i % 3) sqlite3_bind_text(s, 1, ghost.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, t.c_str(), -1, SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  ASSERT_EQ(sqlite3_exec(db_->raw(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  // NULLIF turns an empty snippet into NULL, so COALESCE goes on from transcript to notes to
  // title. LIMIT counts rows after the join, so index rows without a meeting take no place among
  // the results.
  const char* kSingle =
      "SELECT f.meeting_id, m.title, m.started_at, COALESCE("
      "NULLIF(snippet(meetings_fts, 2, '<mark>', '</mark>', '…', 12), ''),"
      "NULLIF(snippet(meetings_fts, 3, '<mark>', '</mark>', '…', 12), ''),"
      "snippet(meetings_fts, 1, '<mark>', '</mark>', '…', 12)) AS snippet,"
      "bm25(meetings_fts, 10.0, 1.0, 4.0) AS rank "
      "FROM meetings_fts f JOIN meetings m ON m.id = f.meeting_id "
      "WHERE meetings_fts MATCH ?1 ORDER BY rank ASC LIMIT ?2";
  // These go straight to fts_search, past the code that turns typed words into an expression, so
  // they must already be valid FTS5 syntax with quoted terms.
  std::vector<std::string> exprs = {"\"budget\"", "\"roadmap\"", "\"roadmap\" OR \"legal\"",
                                    "\"plans and\" AND \"budget\"", "\"cafe\" AND \"привет\"", "\"会议\"",
                                    "\"über\" OR \"straße\" OR \"东京\"", "\"ete\"", "\"fine\" OR \"xii\"",
                                    "\"budget budget\"", "\"q3\" OR \"x2\"", "\"мир\" AND \"γεια\""};
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> words = search_words_for_test(text(1 + rng() % 3));
    // A generated text can be a lone symbol without letters or digits. It gives no words, and an
    // empty expression would not parse.
    if (words.empty()) continue;
    std::string e;
    // Quotes each word and joins with AND for odd i and OR for even i. With i = 1, the words q3
    // and plans give "q3" AND "plans".
    for (const auto& w : words) e += (e.empty() ? "" : (i % 2 ? " AND " : " OR ")) + ("\"" + w + "\"");
    exprs.push_back(e);
  }
  size_t compared = 0;
  for (const auto& expr : exprs) {
    // With a limit of 2, stray rows among the best ranks would leave too few results if they were
    // dropped only after the limit. With 50, longer lists and their order are compared.
    for (int64_t limit : {2, 50}) {
      std::vector<SearchHit> want;
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db_->raw(), kSingle, -1, &s, nullptr), SQLITE_OK);
      sqlite3_bind_text(s, 1, expr.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(s, 2, limit);
      while (sqlite3_step(s) == SQLITE_ROW) {
        want.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), sqlite3_column_int64(s, 2),
                        reinterpret_cast<const char*>(sqlite3_column_text(s, 3)), sqlite3_column_double(s, 4)});
      }
      sqlite3_finalize(s);
      auto got = fts_search(*db_, expr, limit);
      ASSERT_TRUE(got.ok()) << expr << ": " << got.error().message();
      compared += want.size();
      ASSERT_EQ(got->size(), want.size()) << expr << " limit " << limit;
      // Compares hits by position, so order matters even between equal ranks.
      for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ((*got)[k], want[k]) << expr << " limit " << limit << " row " << k;
    }
  }
  // Guards against a pass in which most expressions found nothing to compare.
  EXPECT_GT(compared, 500u) << "the corpus should give many hits to compare";
}

TEST_F(DbTest, SavingReplacesEveryIndexRowOfTheMeeting) {
  Db db = open_db();
  ASSERT_TRUE(db.upsert(meeting("m1", "One", 1, "alpha")).ok());
  // A second row for the same meeting, as an interrupted writer could leave.
  ASSERT_EQ(sqlite3_exec(db.raw(),
                         "INSERT INTO meetings_fts (meeting_id, title, transcript, notes) VALUES ('m1', 'x', 'alpha', '')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The search returns one hit for each index row and does not merge them by meeting, so a
  // leftover row would show up as a duplicate result.
  ASSERT_EQ(db.search_meetings("alpha", 50)->size(), 2u);
  // Saving has to clear the index by meeting id. Updating a single row would leave the other still
  // matching "alpha".
  ASSERT_TRUE(db.upsert(meeting("m1", "One", 1, "beta")).ok());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meetings_fts WHERE meeting_id = 'm1'"), 1);
  EXPECT_TRUE(db.search_meetings("alpha", 50)->empty());
  ASSERT_TRUE(unindex_meeting(db, "m1").ok());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM meetings_fts"), 0);
}

TEST_F(DbSearchTest, RecentMeetingsAsHits) {
  // These hits come from no query, so they are ordered by start time, newest first (300, 200,
  // 100), and have an empty snippet and a rank of zero.
  auto r = db_->recent_meetings_as_hits(3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"budget", "cafe", "title-only"}));
  for (const auto& h : *r) {
    EXPECT_EQ(h.snippet, "");
    EXPECT_EQ(h.rank, 0.0);
  }
  // The zero rank must be written as 0.0, so that the field stays a floating-point number in the
  // JSON text.
  EXPECT_EQ(json::dump((*r)[0].to_json()),
            R"({"meeting_id":"budget","title":"Quarterly planning","started_at":300,"snippet":"","rank":0.0})");
  // A limit above the number of meetings returns all seven from the set-up.
  EXPECT_EQ(db_->recent_meetings_as_hits(60)->size(), 7u);
}

}  // namespace
}  // namespace tq::db
