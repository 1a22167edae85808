// Per-meeting records (slides, segments, audio, roster, invitees, attendance, vision
// summary) and to-dos.
#include "core/db.hpp"
#include "core/db_internal.hpp"
#include "util/random.hpp"

namespace tq::db {

using detail::execute;
using detail::Param;
using detail::query;
using detail::query_one;
using detail::Row;

namespace {

// Shared by the roster and invitee queries, so both must select meeting_id, ordinal, name and
// created_at in exactly this order. No column may be NULL here: the getters fail on one, and
// query() then fails as a whole instead of skipping the row.
Result<RosterEntry> map_roster(const Row& r) {
  RosterEntry e;
  TQ_TRY_ASSIGN(e.meeting_id, r.text(0));
  TQ_TRY_ASSIGN(e.ordinal, r.int64(1));
  TQ_TRY_ASSIGN(e.name, r.text(2));
  TQ_TRY_ASSIGN(e.created_at, r.int64(3));
  return e;
}

// Replaces a meeting's whole list in one of two tables of the same shape. The table name is
// formatted into the SQL because SQLite can bind values but not identifiers; it must therefore
// stay a fixed name chosen in code, as both callers pass it, while everything that comes from data
// is bound.
Status replace_roster(sqlite3* conn, std::string_view table, std::string_view meeting_id,
                      const std::vector<RosterEntry>& list) {
  // Runs even when the list is empty, so passing an empty list is how a stored one is cleared.
  TQ_TRY(execute(conn, fmt::format("DELETE FROM {} WHERE meeting_id = ?1", table), {meeting_id}));
  std::string insert = fmt::format(
      "INSERT OR REPLACE INTO {} (meeting_id, ordinal, name, created_at)\n"
      "VALUES (?1, ?2, ?3, ?4)",
      table);
  // Rows are filed under the meeting_id argument; the one inside each entry is not read. With OR
  // REPLACE, an entry that collides with an earlier one on a unique key of the table takes its
  // place instead of failing the call, so the last one wins.
  for (const auto& e : list) TQ_TRY(execute(conn, insert, {meeting_id, e.ordinal, e.name, e.created_at}));
  return ok();
}

}  // namespace

// Writes the same three keys that from_json reads, so a slide survives the round trip; a renamed
// key has to change in both.
Json Slide::to_json() const {
  Json j = Json::object();
  j["meeting_id"] = meeting_id;
  j["t_ms"] = t_ms;
  j["text"] = text;
  return j;
}

Result<Slide> Slide::from_json(const Json& v) {
  // The key order matters as well as the names, since as_object also takes a bare array of values
  // in that order: ["m1", 1500, "Agenda"] reads as meeting_id "m1", t_ms 1500 and text "Agenda".
  // An array with two or four values is refused.
  TQ_TRY_ASSIGN(Json o, detail::as_object(v, {"meeting_id", "t_ms", "text"}, "a slide"));
  Slide s;
  TQ_TRY_ASSIGN(s.meeting_id, json::get_string(o, "meeting_id"));
  TQ_TRY_ASSIGN(s.t_ms, json::get_int(o, "t_ms"));
  TQ_TRY_ASSIGN(s.text, json::get_string(o, "text"));
  return s;
}

Json MeetingSegment::to_json() const {
  Json j = Json::object();
  j["meeting_id"] = meeting_id;
  j["idx"] = idx;
  j["start_ms"] = start_ms;
  j["end_ms"] = end_ms;
  j["speaker"] = speaker;
  j["text"] = text;
  return j;
}

Result<MeetingSegment> MeetingSegment::from_json(const Json& v) {
  // Reordering these keys would silently change the meaning of the array form: start_ms and end_ms
  // are both integers, so swapping them would still parse.
  TQ_TRY_ASSIGN(Json o, detail::as_object(v, {"meeting_id", "idx", "start_ms", "end_ms", "speaker", "text"}, "a segment"));
  MeetingSegment s;
  TQ_TRY_ASSIGN(s.meeting_id, json::get_string(o, "meeting_id"));
  TQ_TRY_ASSIGN(s.idx, json::get_int(o, "idx"));
  TQ_TRY_ASSIGN(s.start_ms, json::get_int(o, "start_ms"));
  TQ_TRY_ASSIGN(s.end_ms, json::get_int(o, "end_ms"));
  TQ_TRY_ASSIGN(s.speaker, json::get_string(o, "speaker"));
  TQ_TRY_ASSIGN(s.text, json::get_string(o, "text"));
  return s;
}

Json TodoWithMeeting::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["meeting_id"] = meeting_id;
  j["text"] = text;
  j["assignee"] = assignee;
  j["done"] = done;
  j["created_at"] = created_at;
  j["meeting_title"] = meeting_title;
  j["meeting_started_at"] = meeting_started_at;
  return j;
}

// The given slides become the meeting's complete set: the old rows go first, then each slide is
// inserted under the meeting_id argument, whatever its own meeting_id field says. An empty vector
// leaves the meeting without slides.
Status Db::set_slides(std::string_view meeting_id, const std::vector<Slide>& slides) {
  TQ_TRY(execute(conn_, "DELETE FROM slides WHERE meeting_id = ?1", {meeting_id}));
  // A failed insert returns at once, and the slides after it are not tried.
  for (const auto& s : slides)
    TQ_TRY(execute(conn_, "INSERT INTO slides (meeting_id, t_ms, text) VALUES (?1, ?2, ?3)",
                   {meeting_id, s.t_ms, s.text}));
  return ok();
}

// Slides come back by time, not in the order they were stored; two with the same t_ms have no
// defined order between them. A meeting without slides gives an empty vector, not an error.
Result<std::vector<Slide>> Db::slides_for(std::string_view meeting_id) {
  return query<Slide>(conn_,
                      "SELECT meeting_id, t_ms, text FROM slides\n"
                      "WHERE meeting_id = ?1 ORDER BY t_ms ASC",
                      {meeting_id}, [](const Row& r) -> Result<Slide> {
                        Slide s;
                        TQ_TRY_ASSIGN(s.meeting_id, r.text(0));
                        TQ_TRY_ASSIGN(s.t_ms, r.int64(1));
                        TQ_TRY_ASSIGN(s.text, r.text(2));
                        return s;
                      });
}

// Replaces all segments of the meeting and numbers them afresh by their place in the vector. The
// idx and meeting_id fields of the segments are ignored: two segments arriving with idx 4 and 9
// are stored as 0 and 1. Callers must therefore pass them in the order they want to read them
// back.
Status Db::set_meeting_segments(std::string_view meeting_id, const std::vector<MeetingSegment>& segments) {
  TQ_TRY(execute(conn_, "DELETE FROM meeting_segments WHERE meeting_id = ?1", {meeting_id}));
  int64_t idx = 0;
  for (const auto& s : segments) {
    TQ_TRY(execute(conn_,
                   "INSERT INTO meeting_segments\n"
                   "(meeting_id, idx, start_ms, end_ms, speaker, text)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   {meeting_id, idx, s.start_ms, s.end_ms, s.speaker, s.text}));
    ++idx;
  }
  return ok();
}

// Ordering by idx restores the vector order given to set_meeting_segments, even where segments
// overlap or share a start_ms.
Result<std::vector<MeetingSegment>> Db::meeting_segments_for(std::string_view meeting_id) {
  return query<MeetingSegment>(conn_,
                               "SELECT meeting_id, idx, start_ms, end_ms, speaker, text\n"
                               "FROM meeting_segments WHERE meeting_id = ?1 ORDER BY idx ASC",
                               {meeting_id}, [](const Row& r) -> Result<MeetingSegment> {
                                 MeetingSegment s;
                                 TQ_TRY_ASSIGN(s.meeting_id, r.text(0));
                                 TQ_TRY_ASSIGN(s.idx, r.int64(1));
                                 TQ_TRY_ASSIGN(s.start_ms, r.int64(2));
                                 TQ_TRY_ASSIGN(s.end_ms, r.int64(3));
                                 TQ_TRY_ASSIGN(s.speaker, r.text(4));
                                 TQ_TRY_ASSIGN(s.text, r.text(5));
                                 return s;
                               });
}

// Keeps one row per meeting; ON CONFLICT(meeting_id) relies on a unique key on that column. An
// update overwrites every other column, so an unset path stores NULL over an earlier one. To
// change just one path, read the row first and pass the other back.
Status Db::set_meeting_audio(const MeetingAudio& a) {
  TQ_TRY(execute(conn_,
                 "INSERT INTO meeting_audio (meeting_id, mic_path, sys_path, created_at)\n"
                 "VALUES (?1, ?2, ?3, ?4)\n"
                 "ON CONFLICT(meeting_id) DO UPDATE SET\n"
                 "mic_path = excluded.mic_path,\n"
                 "sys_path = excluded.sys_path,\n"
                 "created_at = excluded.created_at",
                 {a.meeting_id, Param::opt(a.mic_path), Param::opt(a.sys_path), a.created_at}));
  return ok();
}

// No row gives an empty optional, which differs from a row whose paths are both unset. The paths
// are read with opt_text because set_meeting_audio writes NULL for an unset one, on which text()
// would fail.
Result<std::optional<MeetingAudio>> Db::meeting_audio_for(std::string_view meeting_id) {
  return query_one<MeetingAudio>(conn_,
                                 "SELECT meeting_id, mic_path, sys_path, created_at\n"
                                 "FROM meeting_audio WHERE meeting_id = ?1",
                                 {meeting_id}, [](const Row& r) -> Result<MeetingAudio> {
                                   MeetingAudio a;
                                   TQ_TRY_ASSIGN(a.meeting_id, r.text(0));
                                   TQ_TRY_ASSIGN(a.mic_path, r.opt_text(1));
                                   TQ_TRY_ASSIGN(a.sys_path, r.opt_text(2));
                                   TQ_TRY_ASSIGN(a.created_at, r.int64(3));
                                   return a;
                                 });
}

Status Db::set_meeting_roster(std::string_view meeting_id, const std::vector<RosterEntry>& roster) {
  return replace_roster(conn_, "meeting_roster", meeting_id, roster);
}

// The name breaks ties between equal ordinals, so the order does not depend on how the rows were
// stored.
Result<std::vector<RosterEntry>> Db::meeting_roster_for(std::string_view meeting_id) {
  return query<RosterEntry>(conn_,
                            "SELECT meeting_id, ordinal, name, created_at\n"
                            "FROM meeting_roster WHERE meeting_id = ?1 ORDER BY ordinal ASC, name ASC",
                            {meeting_id}, map_roster);
}

Status Db::set_meeting_invitees(std::string_view meeting_id, const std::vector<RosterEntry>& invitees) {
  return replace_roster(conn_, "meeting_invitees", meeting_id, invitees);
}

Result<std::vector<RosterEntry>> Db::meeting_invitees_for(std::string_view meeting_id) {
  return query<RosterEntry>(conn_,
                            "SELECT meeting_id, ordinal, name, created_at\n"
                            "FROM meeting_invitees WHERE meeting_id = ?1 ORDER BY ordinal ASC, name ASC",
                            {meeting_id}, map_roster);
}

// Same replacement scheme as the rosters, including OR REPLACE for colliding entries. An unset
// left_ms is stored as NULL, which keeps it distinct from a real time of 0.
Status Db::set_meeting_attendance(std::string_view meeting_id, const std::vector<AttendanceEntry>& entries) {
  TQ_TRY(execute(conn_, "DELETE FROM meeting_attendance WHERE meeting_id = ?1", {meeting_id}));
  for (const auto& e : entries) {
    TQ_TRY(execute(conn_,
                   "INSERT OR REPLACE INTO meeting_attendance\n"
                   "(meeting_id, ordinal, name, app, joined_ms, left_ms, created_at)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   {meeting_id, e.ordinal, e.name, e.app, e.joined_ms, Param::opt(e.left_ms), e.created_at}));
  }
  return ok();
}

Result<std::vector<AttendanceEntry>> Db::meeting_attendance_for(std::string_view meeting_id) {
  return query<AttendanceEntry>(conn_,
                                "SELECT meeting_id, ordinal, name, app, joined_ms, left_ms, created_at\n"
                                "FROM meeting_attendance WHERE meeting_id = ?1 ORDER BY ordinal ASC",
                                {meeting_id}, [](const Row& r) -> Result<AttendanceEntry> {
                                  AttendanceEntry e;
                                  TQ_TRY_ASSIGN(e.meeting_id, r.text(0));
                                  TQ_TRY_ASSIGN(e.ordinal, r.int64(1));
                                  TQ_TRY_ASSIGN(e.name, r.text(2));
                                  TQ_TRY_ASSIGN(e.app, r.text(3));
                                  TQ_TRY_ASSIGN(e.joined_ms, r.int64(4));
                                  // The one nullable column of this query; a NULL in any other
                                  // fails the whole read.
                                  TQ_TRY_ASSIGN(e.left_ms, r.opt_int64(5));
                                  TQ_TRY_ASSIGN(e.created_at, r.int64(6));
                                  return e;
                                });
}

// Inserts the meeting's summary or overwrites the existing one completely. Values are matched to
// columns by position alone, 15 of each, so a new field needs its column, placeholder, value and
// "excluded" line added together; without the last, it would be stored on the first write and
// never updated. The four optional fields become NULL when unset, which also erases a value from
// an earlier summary.
Status Db::set_quorvane_summary(const QuorvaneSummary& s) {
  TQ_TRY(execute(conn_,
                 "INSERT INTO quorvane_summary\n"
                 "(meeting_id, passes, tiles_detected, vlm_attempts, vlm_usable, unique_names, roster_names,\n"
                 "roster_reads, window_app, display_index, display_count, display_is_main, window_changes,\n"
                 "vlm_available, created_at)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)\n"
                 "ON CONFLICT(meeting_id) DO UPDATE SET\n"
                 "passes = excluded.passes,\n"
                 "tiles_detected = excluded.tiles_detected,\n"
                 "vlm_attempts = excluded.vlm_attempts,\n"
                 "vlm_usable = excluded.vlm_usable,\n"
                 "unique_names = excluded.unique_names,\n"
                 "roster_names = excluded.roster_names,\n"
                 "roster_reads = excluded.roster_reads,\n"
                 "window_app = excluded.window_app,\n"
                 "display_index = excluded.display_index,\n"
                 "display_count = excluded.display_count,\n"
                 "display_is_main = excluded.display_is_main,\n"
                 "window_changes = excluded.window_changes,\n"
                 "vlm_available = excluded.vlm_available,\n"
                 "created_at = excluded.created_at",
                 {s.meeting_id, s.passes, s.tiles_detected, s.vlm_attempts, s.vlm_usable, s.unique_names,
                  s.roster_names, s.roster_reads, Param::opt(s.window_app), Param::opt(s.display_index),
                  Param::opt(s.display_count), Param::opt(s.display_is_main), s.window_changes, s.vlm_available,
                  s.created_at}));
  return ok();
}

// Adds to the meeting's to-dos, unlike the set_ functions, which replace. Each item gets a fresh
// UUID, so passing the same items twice stores them twice. All start as not done and share one
// created_at.
Result<int64_t> Db::insert_todos(std::string_view meeting_id, const std::vector<TodoItem>& items,
                                 int64_t created_at) {
  for (const auto& item : items) {
    std::string id = random::uuid_v4();
    TQ_TRY(execute(conn_,
                   "INSERT INTO todos (id, meeting_id, text, assignee, done, created_at)\n"
                   "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                   {id, meeting_id, item.text, item.assignee, created_at}));
  }
  // Reached only when every insert succeeded, so the size of the input is the number of rows
  // added; 0 for an empty list.
  return static_cast<int64_t>(items.size());
}

// The count of changed rows is dropped, so an id that matches no to-do still returns ok. The bool
// is bound as integer 1 or 0, the form that insert_todos starts with and that boolean() reads
// back.
Status Db::set_todo_done(std::string_view id, bool done) {
  TQ_TRY(execute(conn_, "UPDATE todos SET done = ?1 WHERE id = ?2", {done, id}));
  return ok();
}

// Lists done and open to-dos alike, those of the latest meeting first and the oldest first within
// a meeting. The inner join leaves out a to-do whose meeting row does not exist. Items from one
// insert_todos call share created_at, so their order among themselves is not defined.
Result<std::vector<TodoWithMeeting>> Db::all_todos_with_meeting() {
  return query<TodoWithMeeting>(conn_,
                                "SELECT t.id, t.meeting_id, t.text, t.assignee, t.done, t.created_at,\n"
                                "m.title, m.started_at\n"
                                "FROM todos t JOIN meetings m ON m.id = t.meeting_id\n"
                                "ORDER BY m.started_at DESC, t.created_at ASC",
                                {}, [](const Row& r) -> Result<TodoWithMeeting> {
                                  TodoWithMeeting t;
                                  TQ_TRY_ASSIGN(t.id, r.text(0));
                                  TQ_TRY_ASSIGN(t.meeting_id, r.text(1));
                                  TQ_TRY_ASSIGN(t.text, r.text(2));
                                  TQ_TRY_ASSIGN(t.assignee, r.text(3));
                                  TQ_TRY_ASSIGN(t.done, r.boolean(4));
                                  TQ_TRY_ASSIGN(t.created_at, r.int64(5));
                                  TQ_TRY_ASSIGN(t.meeting_title, r.text(6));
                                  TQ_TRY_ASSIGN(t.meeting_started_at, r.int64(7));
                                  return t;
                                });
}

}  // namespace tq::db
