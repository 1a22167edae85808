// Meetings, their full-text rows and the keyword searches.
#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "core/db.hpp"
#include "core/db_internal.hpp"
#include "util/text.hpp"

namespace tq::db {

using detail::execute;
using detail::Param;
using detail::query;
using detail::query_one;
using detail::Row;

namespace {

constexpr const char* kMeetingColumns =
    "SELECT id, title, started_at, ended_at, transcript, raw_notes, enhanced_notes, linked_event_id ";

Result<Meeting> map_meeting(const Row& r) {
  Meeting m;
  TQ_TRY_ASSIGN(m.id, r.text(0));
  TQ_TRY_ASSIGN(m.title, r.text(1));
  TQ_TRY_ASSIGN(m.started_at, r.int64(2));
  TQ_TRY_ASSIGN(m.ended_at, r.int64(3));
  TQ_TRY_ASSIGN(m.transcript, r.text(4));
  TQ_TRY_ASSIGN(m.raw_notes, r.text(5));
  TQ_TRY_ASSIGN(m.enhanced_notes, r.text(6));
  TQ_TRY_ASSIGN(m.linked_event_id, r.opt_text(7));
  return m;
}

// The words the search keeps: maximal runs of letters and numbers, lower-cased. Everything
// else (quotes, operators, '*', ':', parentheses) only separates words.
std::vector<std::string> search_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  for (char32_t c : text::decode_utf8(s)) {
    if (text::is_alphanumeric(c)) {
      text::append_utf8(cur, c);
    } else if (!cur.empty()) {
      words.push_back(text::to_lower(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) words.push_back(text::to_lower(cur));
  return words;
}

std::string fts_phrase(std::string_view phrase) {
  std::string out;
  out.reserve(phrase.size() + 2);
  out += '"';
  out += phrase;
  out += '"';
  return out;
}

Status index_meeting(sqlite3* conn, const Meeting& m) {
  TQ_TRY(execute(conn,
                 "INSERT INTO meetings_fts (meeting_id, title, transcript, notes)\n"
                 "VALUES (?1, ?2, ?3, ?4)",
                 {m.id, m.title, m.transcript, fts_notes_text(m.enhanced_notes, m.raw_notes)}));
  return ok();
}

}  // namespace

Json Meeting::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["title"] = title;
  j["started_at"] = started_at;
  j["ended_at"] = ended_at;
  j["transcript"] = transcript;
  j["raw_notes"] = raw_notes;
  j["enhanced_notes"] = enhanced_notes;
  j["linked_event_id"] = linked_event_id ? Json(*linked_event_id) : Json(nullptr);
  return j;
}

Result<Meeting> Meeting::from_json(const Json& v) {
  TQ_TRY_ASSIGN(Json o, detail::as_object(v,
                                  {"id", "title", "started_at", "ended_at", "transcript", "raw_notes",
                                   "enhanced_notes", "linked_event_id"},
                                  "a meeting"));
  Meeting m;
  TQ_TRY_ASSIGN(m.id, json::get_string(o, "id"));
  TQ_TRY_ASSIGN(m.title, json::get_string(o, "title"));
  TQ_TRY_ASSIGN(m.started_at, json::get_int(o, "started_at"));
  TQ_TRY_ASSIGN(m.ended_at, json::get_int(o, "ended_at"));
  TQ_TRY_ASSIGN(m.transcript, json::get_string(o, "transcript"));
  TQ_TRY_ASSIGN(m.raw_notes, json::get_string(o, "raw_notes"));
  TQ_TRY_ASSIGN(m.enhanced_notes, json::get_string(o, "enhanced_notes"));
  if (auto it = o.find("linked_event_id"); it != o.end() && !it->is_null()) {
    TQ_TRY_ASSIGN(m.linked_event_id, json::get_string(o, "linked_event_id"));
  }
  return m;
}

Json SearchHit::to_json() const {
  Json j = Json::object();
  j["meeting_id"] = meeting_id;
  j["title"] = title;
  j["started_at"] = started_at;
  j["snippet"] = snippet;
  j["rank"] = rank;
  return j;
}

Result<std::optional<Meeting>> Db::get(std::string_view id) {
  return query_one<Meeting>(conn_, std::string(kMeetingColumns) + "FROM meetings WHERE id = ?1", {id}, map_meeting);
}

Result<std::vector<Meeting>> Db::list() {
  return query<Meeting>(conn_, std::string(kMeetingColumns) + "FROM meetings ORDER BY started_at DESC", {},
                        map_meeting);
}

Status Db::upsert(const Meeting& m) {
  TQ_TRY(execute(conn_,
                 "INSERT INTO meetings (id, title, started_at, ended_at, transcript, raw_notes, enhanced_notes, "
                 "linked_event_id)\n"
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
                 "ON CONFLICT(id) DO UPDATE SET\n"
                 "title = excluded.title,\n"
                 "started_at = excluded.started_at,\n"
                 "ended_at = excluded.ended_at,\n"
                 "transcript = excluded.transcript,\n"
                 "raw_notes = excluded.raw_notes,\n"
                 "enhanced_notes = excluded.enhanced_notes,\n"
                 "linked_event_id = excluded.linked_event_id",
                 {m.id, m.title, m.started_at, m.ended_at, m.transcript, m.raw_notes, m.enhanced_notes,
                  Param::opt(m.linked_event_id)}));
  TQ_TRY(unindex_meeting(*this, m.id));
  return index_meeting(conn_, m);
}

// Deletes every index row whose meeting_id is the id. The rows are found through the index's
// content table (c0 = meeting_id): a filter on the unindexed column itself would read every
// stored transcript to compare one short id.
Status unindex_meeting(Db& db, std::string_view meeting_id) {
  TQ_TRY(execute(db.raw(),
                 "DELETE FROM meetings_fts WHERE rowid IN (\n"
                 "SELECT id FROM meetings_fts_content WHERE c0 = ?1\n"
                 ")",
                 {meeting_id}));
  return ok();
}

Status Db::delete_meeting(std::string_view id) {
  static constexpr const char* kDeletes[] = {
      "DELETE FROM slides WHERE meeting_id = ?1",
      "DELETE FROM speaker_suggestions WHERE meeting_id = ?1",
      "DELETE FROM speaker_name_hints WHERE meeting_id = ?1",
      "DELETE FROM meeting_roster WHERE meeting_id = ?1",
      "DELETE FROM meeting_invitees WHERE meeting_id = ?1",
      "DELETE FROM meeting_attendance WHERE meeting_id = ?1",
      "DELETE FROM speaker_confirmations WHERE meeting_id = ?1",
      "DELETE FROM todos WHERE meeting_id = ?1",
      "DELETE FROM meeting_segments WHERE meeting_id = ?1",
      "DELETE FROM meeting_audio WHERE meeting_id = ?1",
      "DELETE FROM quorvane_summary WHERE meeting_id = ?1",
  };
  for (const char* sql : kDeletes) TQ_TRY(execute(conn_, sql, {id}));
  TQ_TRY(unindex_meeting(*this, id));
  TQ_TRY(execute(conn_, "DELETE FROM meetings WHERE id = ?1", {id}));
  return ok();
}

Result<std::vector<SearchHit>> Db::search_meetings(std::string_view query_text, int64_t limit) {
  std::vector<std::string> words = search_words(query_text);
  if (words.empty()) return std::vector<SearchHit>();
  std::string expr;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) expr += " AND ";
    expr += fts_phrase(words[i]);
  }
  return fts_search(*this, expr, limit);
}

Result<std::vector<SearchHit>> Db::search_meetings_any(const std::vector<std::string>& terms, int64_t limit) {
  std::string expr;
  for (const auto& term : terms) {
    std::vector<std::string> words = search_words(term);
    if (words.empty()) continue;
    std::string phrase;
    for (size_t i = 0; i < words.size(); ++i) {
      if (i) phrase += ' ';
      phrase += words[i];
    }
    if (!expr.empty()) expr += " OR ";
    expr += fts_phrase(phrase);
  }
  if (expr.empty()) return std::vector<SearchHit>();
  return fts_search(*this, expr, limit);
}

// Ranks every match first and builds snippets only for the rows returned, in one more pass
// over the match restricted to their rowid range. A snippet tokenises its whole column, so
// building one per match before the sort (as a single statement selecting both does) costs a
// pass over every matching transcript; re-running the match once per returned row costs a
// doclist walk each. The rows, their order and their snippets are those of the single
// statement.
//
// The meeting id is read from the index's content table (c0 holds meeting_id) rather than
// through the index itself: fetching any column through the index loads the whole stored
// row, transcript included, for every match.
Result<std::vector<SearchHit>> fts_search(Db& db, std::string_view expression, int64_t limit) {
  sqlite3* conn = db.raw();
  struct Ranked {
    int64_t rowid;
    SearchHit hit;
  };
  TQ_TRY_ASSIGN(auto ranked, query<Ranked>(conn,
                                           "SELECT\n"
                                           "f.rowid,\n"
                                           "c.c0,\n"
                                           "m.title,\n"
                                           "m.started_at,\n"
                                           "bm25(meetings_fts, 10.0, 1.0, 4.0) AS rank\n"
                                           "FROM meetings_fts f\n"
                                           "JOIN meetings_fts_content c ON c.id = f.rowid\n"
                                           "JOIN meetings m ON m.id = c.c0\n"
                                           "WHERE meetings_fts MATCH ?1\n"
                                           "ORDER BY rank ASC\n"
                                           "LIMIT ?2",
                                           {expression, limit}, [](const Row& r) -> Result<Ranked> {
                                             Ranked v;
                                             TQ_TRY_ASSIGN(v.rowid, r.int64(0));
                                             TQ_TRY_ASSIGN(v.hit.meeting_id, r.text(1));
                                             TQ_TRY_ASSIGN(v.hit.title, r.text(2));
                                             TQ_TRY_ASSIGN(v.hit.started_at, r.int64(3));
                                             TQ_TRY_ASSIGN(v.hit.rank, r.real(4));
                                             return v;
                                           }));
  std::vector<SearchHit> hits;
  if (ranked.empty()) return hits;

  std::vector<int64_t> rowids;
  rowids.reserve(ranked.size());
  for (const auto& r : ranked) rowids.push_back(r.rowid);
  std::sort(rowids.begin(), rowids.end());
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  // The rowids come from the query above, never from the caller, so they are written into
  // the statement as integers. The range bounds the match walk; the unary plus keeps the list
  // out of the index plan (as a lookup per value it would re-run the match for each).
  std::string in_list;
  for (int64_t id : rowids) {
    if (!in_list.empty()) in_list += ',';
    in_list += std::to_string(id);
  }
  std::string sql = fmt::format(
      "SELECT\n"
      "rowid,\n"
      "COALESCE(\n"
      "NULLIF(snippet(meetings_fts, 2, '<mark>', '</mark>', '…', 12), ''),\n"
      "NULLIF(snippet(meetings_fts, 3, '<mark>', '</mark>', '…', 12), ''),\n"
      "snippet(meetings_fts, 1, '<mark>', '</mark>', '…', 12)\n"
      ") AS snippet\n"
      "FROM meetings_fts\n"
      "WHERE meetings_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3 AND +rowid IN ({})",
      in_list);
  struct Snip {
    int64_t rowid;
    std::string text;
  };
  TQ_TRY_ASSIGN(auto snips, query<Snip>(conn, sql, {expression, rowids.front(), rowids.back()},
                                        [](const Row& r) -> Result<Snip> {
                                          Snip s;
                                          TQ_TRY_ASSIGN(s.rowid, r.int64(0));
                                          TQ_TRY_ASSIGN(s.text, r.text(1));
                                          return s;
                                        }));
  std::unordered_map<int64_t, std::string> by_rowid;
  for (auto& s : snips) by_rowid.emplace(s.rowid, std::move(s.text));
  hits.reserve(ranked.size());
  for (auto& r : ranked) {
    if (auto it = by_rowid.find(r.rowid); it != by_rowid.end()) r.hit.snippet = it->second;
    hits.push_back(std::move(r.hit));
  }
  return hits;
}

Result<std::vector<SearchHit>> Db::recent_meetings_as_hits(int64_t limit) {
  return query<SearchHit>(conn_,
                          "SELECT id, title, started_at FROM meetings\n"
                          "ORDER BY started_at DESC LIMIT ?1",
                          {limit}, [](const Row& r) -> Result<SearchHit> {
                            SearchHit h;
                            TQ_TRY_ASSIGN(h.meeting_id, r.text(0));
                            TQ_TRY_ASSIGN(h.title, r.text(1));
                            TQ_TRY_ASSIGN(h.started_at, r.int64(2));
                            return h;
                          });
}

Result<bool> Db::has_todos(std::string_view meeting_id) {
  TQ_TRY_ASSIGN(auto n, query_one<int64_t>(conn_, "SELECT COUNT(*) FROM todos WHERE meeting_id = ?1", {meeting_id},
                                           [](const Row& r) { return r.int64(0); }));
  return n.value_or(0) > 0;
}

}  // namespace tq::db
