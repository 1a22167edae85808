// Per-meeting records, to-dos, speaker records and dictionary storage.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "core/db.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace tq::db {
namespace {

namespace fsys = std::filesystem;

// Gives each test a new database file in its own temp directory. save_meeting supplies the parent
// row that several tables demand through a foreign key, and raw_exec goes around Db to put rows
// into states that another writer could leave.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string; afterwards tmpl
    // holds the real path.
    std::string tmpl = (fsys::temp_directory_path() / "tq-dbrec-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto r = Db::open((dir_ / "quennet.sqlite").string());
    ASSERT_TRUE(r.ok()) << r.error().chain();
    db_.emplace(std::move(r).value());
  }
  void TearDown() override {
    // The database has to be closed before its directory is deleted.
    db_.reset();
    fsys::remove_all(dir_);
  }

  // The title and the end time are derived from the arguments, and later checks rely on "Meeting "
  // plus the id. A failed ASSERT in this helper leaves only the helper, not the test that called
  // it.
  void save_meeting(const std::string& id, int64_t started_at, std::string enhanced = "", std::string raw = "") {
    Meeting m;
    m.id = id;
    m.title = "Meeting " + id;
    m.started_at = started_at;
    m.ended_at = started_at + 60;
    m.transcript = "[00:01] Speaker 1: hello";
    m.raw_notes = std::move(raw);
    m.enhanced_notes = std::move(enhanced);
    ASSERT_TRUE(db_->upsert(m).ok());
  }

  // Accepts several statements separated by semicolons and shows SQLite's own error text when one
  // fails.
  void raw_exec(const char* sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_->raw(), sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }

  fsys::path dir_;
  // Optional because the database is opened in SetUp, after the fixture is constructed, and closed
  // early in TearDown.
  std::optional<Db> db_;
};

TEST_F(RecordsTest, ListWritesReplaceAndStoreUnderTheMeetingIdArgument) {
  save_meeting("m1", 100);
  // Two identical slides are accepted, so a slide's time is not a unique key within a meeting.
  ASSERT_TRUE(db_->set_slides("m1", {{"m1", 30, "first"}, {"m1", 10, "dup"}, {"m1", 10, "dup"}}).ok());
  // The second call replaces the whole first list. The row marked "other" still lands under m1,
  // because the argument decides the meeting, and reading sorts by time: 5 before 20.
  ASSERT_TRUE(db_->set_slides("m1", {{"other", 20, "b"}, {"m1", 5, "a"}}).ok());
  EXPECT_EQ(*db_->slides_for("m1"), (std::vector<Slide>{{"m1", 5, "a"}, {"m1", 20, "b"}}));

  // The ordinals 5, 9 and 2 passed in are ignored. Rows are numbered 0, 1, 2 by their place in the
  // list, so the one given as 2 stays last instead of moving forward.
  ASSERT_TRUE(db_->set_meeting_segments("m1", {{"x", 5, 0, 10, "You", "a"},
                                                {"x", 9, 10, 20, "Speaker 1", "b"},
                                                {"x", 2, 20, 30, "You", "c"}})
                  .ok());
  EXPECT_EQ(*db_->meeting_segments_for("m1"),
            (std::vector<MeetingSegment>{{"m1", 0, 0, 10, "You", "a"},
                                         {"m1", 1, 10, 20, "Speaker 1", "b"},
                                         {"m1", 2, 20, 30, "You", "c"}}));
  // An empty list is a valid write and clears the stored rows.
  ASSERT_TRUE(db_->set_meeting_segments("m1", {}).ok());
  EXPECT_TRUE(db_->meeting_segments_for("m1")->empty());

  // Same name twice keeps the later ordinal; ties on ordinal sort by name.
  ASSERT_TRUE(db_->set_meeting_roster("m1", {{"m1", 0, "Maren", 1}, {"m1", 1, "Oren", 1}, {"m1", 3, "Maren", 2}}).ok());
  EXPECT_EQ(*db_->meeting_roster_for("m1"), (std::vector<RosterEntry>{{"m1", 1, "Oren", 1}, {"m1", 3, "Maren", 2}}));
  // No foreign key: invitees may be stored for a meeting not saved yet.
  ASSERT_TRUE(db_->set_meeting_invitees("later", {{"later", 0, "Zed", 1}, {"later", 0, "Ada", 1}}).ok());
  EXPECT_EQ(*db_->meeting_invitees_for("later"),
            (std::vector<RosterEntry>{{"later", 0, "Ada", 1}, {"later", 0, "Zed", 1}}));

  // Here the given ordinals are kept and act as the key. The second row with ordinal 1 replaces
  // the first although the name differs, and reading returns ordinal 0 before 1.
  ASSERT_TRUE(db_->set_meeting_attendance("m1", {{"m1", 1, "Oren", "meet", 5, 900, 1},
                                                 {"m1", 0, "Maren", "teams", 10, std::nullopt, 1},
                                                 {"m1", 1, "Oren again", "meet", 6, 7, 1}})
                  .ok());
  EXPECT_EQ(*db_->meeting_attendance_for("m1"),
            (std::vector<AttendanceEntry>{{"m1", 0, "Maren", "teams", 10, std::nullopt, 1},
                                          {"m1", 1, "Oren again", "meet", 6, 7, 1}}));

  // The outer result succeeds and holds an empty optional: a meeting without audio is not an
  // error.
  EXPECT_EQ(*db_->meeting_audio_for("m1"), std::nullopt);
  ASSERT_TRUE(db_->set_meeting_audio({"m1", "/r/rec-a.wav", "/r/sys-a.wav", 1}).ok());
  // The new row replaces the old one as a whole, so the missing system path clears "/r/sys-a.wav"
  // rather than leaving it in place.
  ASSERT_TRUE(db_->set_meeting_audio({"m1", "/r/rec-b.wav", std::nullopt, 2}).ok());
  EXPECT_EQ(*db_->meeting_audio_for("m1"), (MeetingAudio{"m1", "/r/rec-b.wav", std::nullopt, 2}));

  QuorvaneSummary q{"m1", 1, 2, 3, 4, 5, 6, 7, "Teams", 0, 2, true, 1, true, 9};
  ASSERT_TRUE(db_->set_quorvane_summary(q).ok());
  // The second write changes one number and empties two optional fields, which shows that an
  // update can also turn a stored value back into NULL.
  q.passes = 10;
  q.window_app.reset();
  q.display_is_main.reset();
  ASSERT_TRUE(db_->set_quorvane_summary(q).ok());
  // Plain SQL is used so that the column type can be checked. sqlite3_column_int64 returns 0 for
  // NULL too, so the value alone could not tell an empty field from a zero.
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_->raw(), "SELECT passes, window_app, display_is_main, vlm_available FROM quorvane_summary",
                               -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(s, 0), 10);
  EXPECT_EQ(sqlite3_column_type(s, 1), SQLITE_NULL);
  EXPECT_EQ(sqlite3_column_type(s, 2), SQLITE_NULL);
  EXPECT_EQ(sqlite3_column_int64(s, 3), 1);
  // A second step without a row shows that the second write replaced the first instead of adding
  // to it.
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
  // An unfinished statement would keep sqlite3_close from closing the connection in TearDown.
  sqlite3_finalize(s);
}

TEST_F(RecordsTest, RowsOfAMeetingNotSavedFailOnTheForeignKey) {
  QuorvaneSummary q;
  q.meeting_id = "ghost";
  // All four writes run while this array is built, so each status is already fixed when the loop
  // looks at it.
  const std::pair<const char*, Status> cases[] = {
      {"slides", db_->set_slides("ghost", {{"ghost", 1, "s"}})},
      {"segments", db_->set_meeting_segments("ghost", {{"ghost", 0, 0, 1, "You", "x"}})},
      {"audio", db_->set_meeting_audio({"ghost", "/a.wav", std::nullopt, 1})},
      {"summary", db_->set_quorvane_summary(q)},
  };
  for (const auto& [name, st] : cases) {
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().message(), "FOREIGN KEY constraint failed") << name;
  }
  // Checked apart from the others because this call returns a count on success, not a plain
  // Status.
  auto todos = db_->insert_todos("ghost", {{"t", "a"}}, 1);
  ASSERT_FALSE(todos.ok());
  EXPECT_EQ(todos.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(RecordsTest, TodosStartOpenAndListNewestMeetingFirst) {
  // "old" starts at 100 and "new" at 200, so the to-dos of "new" must come first in the list
  // although they are inserted last.
  save_meeting("old", 100);
  save_meeting("new", 200);
  auto n = db_->insert_todos("old", {{"a", "Maren"}, {"b", "Oren"}, {"c", ""}}, 5000);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  // Inserting nothing succeeds with a count of 0 and leaves has_todos false.
  EXPECT_EQ(*db_->insert_todos("new", {}, 1), 0);
  EXPECT_FALSE(*db_->has_todos("new"));
  EXPECT_TRUE(*db_->has_todos("old"));
  // The to-do created at 7000 goes in before the one created at 6000, so the list can only come
  // out right if it sorts by creation time within a meeting.
  ASSERT_TRUE(db_->insert_todos("new", {{"later", "Maren"}}, 7000).ok());
  ASSERT_TRUE(db_->insert_todos("new", {{"earlier", "Maren"}}, 6000).ok());

  auto all = db_->all_todos_with_meeting();
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 5u);
  std::vector<std::string> texts;
  std::set<std::string> ids;
  for (const auto& t : *all) {
    texts.push_back(t.text);
    ids.insert(t.id);
    EXPECT_TRUE(random::is_uuid(t.id)) << t.id;
    // A UUID written with hyphens has 32 hex digits and 4 hyphens.
    EXPECT_EQ(t.id.size(), 36u);
    EXPECT_FALSE(t.done);
  }
  // Meetings run from newest to oldest, but to-dos within one run from oldest to newest. a, b and
  // c share the time 5000 and have random ids, so their order has to follow the order of
  // insertion.
  EXPECT_EQ(texts, (std::vector<std::string>{"earlier", "later", "a", "b", "c"}));
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ((*all)[2].created_at, 5000);
  EXPECT_EQ((*all)[2].meeting_title, "Meeting old");
  EXPECT_EQ((*all)[2].meeting_started_at, 100);

  ASSERT_TRUE(db_->set_todo_done((*all)[0].id, true).ok());
  // Marking an id that does not exist is no error; it simply changes no row.
  ASSERT_TRUE(db_->set_todo_done("no-such-id", true).ok());
  auto after = db_->all_todos_with_meeting();
  EXPECT_TRUE((*after)[0].done);
  // The text is compared exactly, so this also fixes the order of the keys. The raw string is
  // split only to splice in the random id.
  EXPECT_EQ(json::dump((*after)[0].to_json()),
            R"({"id":")" + (*after)[0].id +
                R"(","meeting_id":"new","text":"earlier","assignee":"Maren","done":true,"created_at":6000,)"
                R"("meeting_title":"Meeting new","meeting_started_at":200})");

  // A to-do whose meeting row is gone is left out.
  raw_exec("PRAGMA foreign_keys = OFF; DELETE FROM meetings WHERE id = 'old'; PRAGMA foreign_keys = ON;");
  // With foreign keys off, the meeting row can go while its three to-dos stay in the table. Five
  // stored to-dos minus those three leaves the two of "new".
  EXPECT_EQ(db_->all_todos_with_meeting()->size(), 2u);
}

TEST(DbEmbedding, LittleEndianFloat32AtAnyAlignment) {
  // 1.0f has the bits 0x3F800000 and -2.5f has 0xC0200000; each is stored with its lowest byte
  // first, whatever the machine's own order.
  std::vector<uint8_t> bytes = encode_embedding({1.0f, -2.5f});
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  // Decode from an odd address, with two trailing bytes that do not fill a value.
  uint8_t buf[1 + 10] = {0xEE};
  // The values fill buf[1] to buf[8], which leaves buf[9] and buf[10] as the incomplete tail.
  std::memcpy(buf + 1, bytes.data(), bytes.size());
  buf[9] = 0x12;
  buf[10] = 0x34;
  // Ten bytes hold two whole values of four bytes, and the remaining two are dropped. Three bytes,
  // as in the next check, hold none.
  EXPECT_EQ(decode_embedding(buf + 1, 10), (std::vector<float>{1.0f, -2.5f}));
  EXPECT_TRUE(decode_embedding(buf + 1, 3).empty());
  // SQLite hands out a null pointer for a BLOB of length zero, so this input occurs in normal
  // reads.
  EXPECT_TRUE(decode_embedding(nullptr, 0).empty());
}

TEST_F(RecordsTest, SpeakerProfilesUpsertKeepCreatedAtAndRoundTripVectors) {
  SpeakerProfile p{"sp1", "Maren", {0.25f, -1.0f, 3.5f}, "wespeaker-ecapa512-lm", 4, 1, 1000, 1000};
  ASSERT_TRUE(db_->upsert_speaker_profile(p).ok());
  // Same id, but almost every field that may change does, including an embedding that becomes
  // empty and a created_at that the upsert has to ignore.
  SpeakerProfile again = p;
  again.name = "Maren Olbeck";
  again.embedding = {};
  again.created_at = 5000;
  again.updated_at = 6000;
  again.meeting_count = 2;
  ASSERT_TRUE(db_->upsert_speaker_profile(again).ok());
  // Its updated_at of 2000 lies below the 6000 of sp1, which puts this profile second in the list.
  ASSERT_TRUE(db_->upsert_speaker_profile({"sp_owner", "__owner__", {1.0f}, "t", 0, 1, 1, 2000}).ok());

  auto list = db_->list_speaker_profiles();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  SpeakerProfile want = again;
  // Everything comes from the second write except created_at, which keeps the 1000 of the first
  // insert.
  want.created_at = 1000;
  EXPECT_EQ((*list)[0], want);  // updated most recently
  EXPECT_EQ((*list)[1].id, "sp_owner");

  // A BLOB written by someone else with trailing bytes still reads.
  raw_exec("UPDATE speaker_profiles SET embedding = x'0000803F000020C01234' WHERE id = 'sp_owner'");
  // 0000803F gives 1.0 and 000020C0 gives -2.5; the last two bytes, 1234, do not fill a value and
  // are ignored.
  EXPECT_EQ((*db_->list_speaker_profiles())[1].embedding, (std::vector<float>{1.0f, -2.5f}));
  // A non-BLOB embedding fails the read.
  raw_exec("UPDATE speaker_profiles SET embedding = 'text' WHERE id = 'sp_owner'");
  // One bad row fails the whole list; it is not skipped.
  EXPECT_FALSE(db_->list_speaker_profiles().ok());
  // Puts a readable, empty BLOB back, since the list calls further down would otherwise fail as
  // well.
  raw_exec("UPDATE speaker_profiles SET embedding = x'' WHERE id = 'sp_owner'");

  // The returned bool tells whether a profile had that id. An unknown id is a successful call that
  // yields false.
  EXPECT_TRUE(*db_->rename_speaker_profile("sp1", "M. Olbeck", 7000));
  EXPECT_FALSE(*db_->rename_speaker_profile("nobody", "X", 7000));
  EXPECT_EQ((*db_->list_speaker_profiles())[0].name, "M. Olbeck");
  ASSERT_TRUE(db_->delete_speaker_profile("sp1").ok());
  // Deleting a profile that is already gone still succeeds.
  ASSERT_TRUE(db_->delete_speaker_profile("sp1").ok());
  EXPECT_EQ(db_->list_speaker_profiles()->size(), 1u);
}

TEST_F(RecordsTest, SuggestionsHintsAndConfirmations) {
  // No meeting is saved in this test, so these tables take rows for an unknown meeting id. The "x"
  // in each row gives way to the id passed as the argument.
  std::vector<StoredSuggestion> sugg = {
      {"x", "Speaker 2", "Oren", 3, 10, 0.8f, "voiceprint", true, "sp1"},
      {"x", "Speaker 1", "Maren", 1, 10, 0.5f, "vlm", false, std::nullopt},
      {"x", "Speaker 2", "Dup", 1, 10, 0.1f, "vlm", false, std::nullopt},
  };
  // The third row names "Speaker 2" again, and a meeting can hold only one suggestion per speaker.
  Status st = db_->set_speaker_suggestions("m1", sugg);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("UNIQUE constraint failed"), std::string::npos) << st.error().message();
  auto got = db_->speaker_suggestions_for("m1");
  ASSERT_TRUE(got.ok());
  // The two rows written before the failing one are still there, so a caller must not take an
  // error to mean that nothing was stored.
  ASSERT_EQ(got->size(), 2u);
  // Rows come back sorted by speaker, the reverse of how they were passed in.
  EXPECT_EQ((*got)[0].speaker, "Speaker 1");
  EXPECT_EQ((*got)[1], (StoredSuggestion{"m1", "Speaker 2", "Oren", 3, 10, 0.8f, "voiceprint", true, "sp1"}));
  // The float is printed as 0.8. Widened to a double and printed in full it would read
  // 0.800000011920929.
  EXPECT_EQ(json::dump((*got)[1].to_json()),
            R"({"meeting_id":"m1","speaker":"Speaker 2","name":"Oren","support":3,"created_at":10,)"
            R"("confidence":0.8,"source":"voiceprint","auto_applied":true,"profile_id":"sp1"})");
  // A missing profile id is written as null; the key itself is not left out.
  EXPECT_EQ(json::dump((*got)[0].to_json()).find(R"("profile_id":null)") != std::string::npos, true);
  // An integer confidence written elsewhere still reads.
  raw_exec("UPDATE speaker_suggestions SET confidence = 1 WHERE speaker = 'Speaker 1'");
  EXPECT_EQ((*db_->speaker_suggestions_for("m1"))[0].confidence, 1.0f);
  ASSERT_TRUE(db_->delete_speaker_suggestion("m1", "Speaker 2").ok());
  ASSERT_TRUE(db_->delete_speaker_suggestion("m1", "Speaker 9").ok());
  EXPECT_EQ(db_->speaker_suggestions_for("m1")->size(), 1u);

  // A hint is identified by speaker and name, not by source. The last row therefore replaces the
  // first: Bo for "Speaker 2" ends up with source "llm".
  ASSERT_TRUE(db_->set_speaker_name_hints("m1", {{"x", "Speaker 2", "Bo", "screen", 1, 1},
                                                 {"x", "Speaker 1", "Cy", "screen", 2, 1},
                                                 {"x", "Speaker 1", "Al", "roster", 2, 1},
                                                 {"x", "Speaker 1", "Zo", "screen", 5, 1},
                                                 {"x", "Speaker 2", "Bo", "llm", 9, 2}})
                  .ok());
  std::vector<std::string> order;
  auto hints = db_->speaker_name_hints_for("m1");
  ASSERT_TRUE(hints.ok());
  for (const auto& h : *hints) order.push_back(h.speaker + "/" + h.name + "/" + h.source);
  // Sorted by speaker, then by the number after the source from high to low, so Zo with 5 leads.
  // Al and Cy are tied at 2, and Al comes first.
  EXPECT_EQ(order, (std::vector<std::string>{"Speaker 1/Zo/screen", "Speaker 1/Al/roster", "Speaker 1/Cy/screen",
                                             "Speaker 2/Bo/llm"}));

  ASSERT_TRUE(db_->set_speaker_confirmation({"m1", "Speaker 2", "Oren", 20}).ok());
  ASSERT_TRUE(db_->set_speaker_confirmation({"m1", "Speaker 1", "Maren", 30}).ok());
  ASSERT_TRUE(db_->set_speaker_confirmation({"m1", "Speaker 2", "Oren V", 40}).ok());
  ASSERT_TRUE(db_->set_speaker_confirmation({"m1", "Speaker 3", "Ada", 30}).ok());
  // Each speaker has one confirmation, and confirming again updates both name and time. Rows sort
  // by time, so "Speaker 2" moves from 20 to 40 and goes last; the two at 30 are ordered by
  // speaker.
  EXPECT_EQ(*db_->speaker_confirmations_for("m1"),
            (std::vector<SpeakerConfirmation>{{"m1", "Speaker 1", "Maren", 30},
                                              {"m1", "Speaker 3", "Ada", 30},
                                              {"m1", "Speaker 2", "Oren V", 40}}));
}

TEST_F(RecordsTest, NotesBackfillRelabelsConfirmedSpeakersOnce) {
  // This meeting has the label but no confirmation, so its notes must stay as they are.
  save_meeting("plain", 300, "Speaker 1 agreed.", "Speaker 1 agreed.");
  // "Speaker 12" begins with "Speaker 1" and has to survive. In the raw notes the label stands
  // between brackets, which do count as its edges.
  save_meeting("named", 200, "## Action items\n- Speaker 1: send the deck\n- Speaker 12 reviews", "(Speaker 1) notes");
  // "Speaker 1" is confirmed here but appears only inside "xSpeaker 1", so nothing matches.
  save_meeting("untouched", 100, "Speaker 2 and xSpeaker 1", "");
  // The blanks around the name are trimmed before it goes into the notes.
  ASSERT_TRUE(db_->set_speaker_confirmation({"named", "Speaker 1", " Maren ", 1}).ok());
  ASSERT_TRUE(db_->set_speaker_confirmation({"untouched", "Speaker 1", "Oren", 1}).ok());

  auto n = db_->backfill_notes_speaker_labels();
  ASSERT_TRUE(n.ok()) << n.error().message();
  // Counts meetings, not replacements: both note fields of "named" changed, yet the result is 1.
  EXPECT_EQ(*n, 1);
  auto named = **db_->get("named");
  EXPECT_EQ(named.enhanced_notes, "## Action items\n- Maren: send the deck\n- Speaker 12 reviews");
  EXPECT_EQ(named.raw_notes, "(Maren) notes");
  // The transcript keeps its label; only the two note fields are rewritten.
  EXPECT_EQ(named.transcript, "[00:01] Speaker 1: hello");
  EXPECT_EQ((**db_->get("plain")).enhanced_notes, "Speaker 1 agreed.");
  EXPECT_EQ((**db_->get("untouched")).enhanced_notes, "Speaker 2 and xSpeaker 1");
  // The index follows the new notes.
  EXPECT_EQ(db_->search_meetings("maren deck", 50)->size(), 1u);
  // The first run left no matching label behind, so a second run changes nothing.
  EXPECT_EQ(*db_->backfill_notes_speaker_labels(), 0);
}

// Builds a term whose last_seen_at equals its creation time unless seen is given. A negative seen
// means "not given", so an explicit 0 is kept as a real, very old time.
dictionary::DictionaryTerm term(std::string id, std::string text, std::string source, int64_t created,
                                int64_t seen = -1, bool pinned = false) {
  dictionary::DictionaryTerm t;
  t.id = std::move(id);
  t.term = std::move(text);
  t.source = std::move(source);
  t.pinned = pinned;
  t.created_at = created;
  t.last_seen_at = seen < 0 ? created : seen;
  return t;
}

TEST_F(RecordsTest, DictionaryTermsStoreOncePerFoldingKey) {
  EXPECT_TRUE(db_->list_dictionary_terms()->empty());
  ASSERT_TRUE(db_->insert_dictionary_term(term("dt_b", "Quennet", "manual", 10)).ok());
  ASSERT_TRUE(db_->insert_dictionary_term(term("dt_a", "Arvel", "contacts", 10)).ok());
  dictionary::DictionaryTerm person = term("dt_c", "Maren Olbeck", "calendar", 20);
  // Both flags differ from the other terms here, so the comparison with person further down shows
  // that they are stored and read back.
  person.is_person = true;
  person.enabled = false;
  ASSERT_TRUE(db_->insert_dictionary_term(person).ok());

  // Trimmed and lowercased this is "quennet", the key dt_b already holds. The new id and the other
  // spelling do not help.
  Status dup = db_->insert_dictionary_term(term("dt_d", "  QUENNET ", "manual", 30));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: dictionary_terms.term_fold");

  std::vector<std::string> order;
  auto listed = db_->list_dictionary_terms();
  ASSERT_TRUE(listed.ok());
  for (const auto& t : *listed) order.push_back(t.id);
  // Newest first: dt_c was created at 20. The other two share 10, and dt_a leads although it was
  // inserted after dt_b.
  EXPECT_EQ(order, (std::vector<std::string>{"dt_c", "dt_a", "dt_b"}));
  EXPECT_EQ(*db_->dictionary_term_by_fold("maren olbeck"), person);
  // The argument must be folded already; the lookup compares it as given and finds nothing for
  // mixed case.
  EXPECT_EQ(*db_->dictionary_term_by_fold("Maren Olbeck"), std::nullopt);

  ASSERT_TRUE(db_->touch_dictionary_term("dt_a", 99).ok());
  ASSERT_TRUE(db_->set_dictionary_term_enabled("dt_c", true).ok());
  ASSERT_TRUE(db_->set_dictionary_term_pinned("dt_b", true).ok());
  ASSERT_TRUE(db_->set_dictionary_term_pinned("nobody", true).ok());
  auto a = **db_->dictionary_term_by_fold("arvel");
  EXPECT_EQ(a.last_seen_at, 99);
  EXPECT_TRUE((**db_->dictionary_term_by_fold("maren olbeck")).enabled);
  EXPECT_TRUE((**db_->dictionary_term_by_fold("quennet")).pinned);

  // Deleting returns the removed terms themselves, so a caller can put them back.
  auto removed = db_->delete_all_dictionary_terms();
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->size(), 3u);
  EXPECT_TRUE(db_->list_dictionary_terms()->empty());
  for (const auto& t : *removed) ASSERT_TRUE(db_->insert_dictionary_term(t).ok());
  // Reinserting restores the full state, including the time, the switch and the pin changed above,
  // and the list order is the same again.
  EXPECT_EQ(*db_->list_dictionary_terms(), *removed);
  ASSERT_TRUE(db_->delete_dictionary_term("dt_a").ok());
  EXPECT_EQ(db_->list_dictionary_terms()->size(), 2u);
}

TEST_F(RecordsTest, StaleScannedTermsArePrunedBySourceAndCutoff) {
  const int64_t cutoff = 1'000'000;
  // A term is removed only if its last_seen_at is below the cutoff, it is not pinned and it comes
  // from the given source. Of the four, only this one meets all three; the next is exactly at the
  // cutoff and stays.
  ASSERT_TRUE(db_->insert_dictionary_term(term("1", "old cal", "calendar", 1, cutoff - 1)).ok());
  ASSERT_TRUE(db_->insert_dictionary_term(term("2", "edge cal", "calendar", 1, cutoff)).ok());
  ASSERT_TRUE(db_->insert_dictionary_term(term("3", "pinned cal", "calendar", 1, 0, true)).ok());
  ASSERT_TRUE(db_->insert_dictionary_term(term("4", "old contact", "contacts", 1, 0)).ok());
  EXPECT_EQ(*db_->delete_stale_dictionary_terms("calendar", cutoff), 1);
  std::set<std::string> left;
  auto listed = db_->list_dictionary_terms();
  ASSERT_TRUE(listed.ok());
  for (const auto& t : *listed) left.insert(t.id);
  EXPECT_EQ(left, (std::set<std::string>{"2", "3", "4"}));
}

TEST_F(RecordsTest, SourceSwitches) {
  // With no switch ever written, every source counts as on.
  EXPECT_EQ(*db_->dictionary_source_toggles(), (dictionary::SourceToggles{true, true, true}));
  // Source names are matched with case, so "Contacts" is refused although "contacts" is known.
  Status bad = db_->set_dictionary_source_enabled("Contacts", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown dictionary source: Contacts");
  ASSERT_TRUE(db_->set_dictionary_source_enabled("learned", false).ok());
  ASSERT_TRUE(db_->set_dictionary_source_enabled("contacts", false).ok());
  // The second field follows contacts and, as the later check shows, the third follows calendar.
  // Switching off "learned" is accepted but changes none of the three.
  EXPECT_EQ(*db_->dictionary_source_toggles(), (dictionary::SourceToggles{true, false, true}));
  ASSERT_TRUE(db_->set_dictionary_source_enabled("contacts", true).ok());
  ASSERT_TRUE(db_->set_dictionary_source_enabled("calendar", false).ok());
  EXPECT_EQ(*db_->dictionary_source_toggles(), (dictionary::SourceToggles{true, true, false}));
  // contacts was switched off and on again. One row with enabled 1 shows that a switch updates its
  // row; had an old "off" row remained, the count would be 2 and the minimum 0.
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_->raw(), "SELECT COUNT(*), MIN(enabled) FROM dictionary_sources WHERE source = 'contacts'",
                               -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(s, 0), 1);
  EXPECT_EQ(sqlite3_column_int64(s, 1), 1);
  sqlite3_finalize(s);
}

}  // namespace
}  // namespace tq::db
