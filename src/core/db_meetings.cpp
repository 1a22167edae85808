// Meetings, their full-text rows and the keyword searches.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "core/db.hpp"
#include "core/db_internal.hpp"
#include "core/db_snippet.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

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

Result<std::string> Db::list_json() {
  TQ_TRY_ASSIGN(detail::Stmt st,
                detail::Stmt::prepare(conn_, std::string(kMeetingColumns) + "FROM meetings ORDER BY started_at DESC"));
  // Sized from the last answer: growing a multi-megabyte text by doubling copies it over
  // and over.
  std::string out;
  out.reserve(list_json_size_hint_ + list_json_size_hint_ / 8);
  out += '[';
  char num[24];
  auto append_int = [&](int64_t v) {
    auto r = std::to_chars(num, num + sizeof num, v);
    out.append(num, r.ptr);
  };
  for (bool first = true;; first = false) {
    TQ_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    Row r = st.row();
    // Every column is read and checked before any of the row is written, as list() maps it.
    TQ_TRY_ASSIGN(std::string_view id, r.text_view(0));
    TQ_TRY_ASSIGN(std::string_view title, r.text_view(1));
    TQ_TRY_ASSIGN(int64_t started_at, r.int64(2));
    TQ_TRY_ASSIGN(int64_t ended_at, r.int64(3));
    TQ_TRY_ASSIGN(std::string_view transcript, r.text_view(4));
    TQ_TRY_ASSIGN(std::string_view raw_notes, r.text_view(5));
    TQ_TRY_ASSIGN(std::string_view enhanced_notes, r.text_view(6));
    TQ_TRY_ASSIGN(std::optional<std::string_view> linked, r.opt_text_view(7));
    if (!first) out += ',';
    out += "{\"id\":";
    json::append_string_literal(out, id);
    out += ",\"title\":";
    json::append_string_literal(out, title);
    out += ",\"started_at\":";
    append_int(started_at);
    out += ",\"ended_at\":";
    append_int(ended_at);
    out += ",\"transcript\":";
    json::append_string_literal(out, transcript);
    out += ",\"raw_notes\":";
    json::append_string_literal(out, raw_notes);
    out += ",\"enhanced_notes\":";
    json::append_string_literal(out, enhanced_notes);
    out += ",\"linked_event_id\":";
    if (linked) {
      json::append_string_literal(out, *linked);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
  list_json_size_hint_ = out.size();
  return out;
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

namespace detail {

// A ranked index row: what the search reads of the index for it.
struct RankedRow {
  int64_t rowid = 0;
  double rank = 0.0;
  std::vector<uint8_t> hits;  // tq_hits
};

namespace {

constexpr const char* kTextsSql = "SELECT c0, c1, c2, c3 FROM meetings_fts_content WHERE id = ?1";
constexpr const char* kMeetingSql = "SELECT title, started_at FROM meetings WHERE id = ?1";

// The statements one connection reads a ranked row's texts and meeting with.
struct RowReader {
  Stmt texts;
  Stmt meeting;
  SnippetState* snippets;
  std::vector<std::optional<std::string_view>> cols = std::vector<std::optional<std::string_view>>(4);

  static Result<RowReader> open(sqlite3* conn, SnippetState* snippets) {
    TQ_TRY_ASSIGN(Stmt texts, Stmt::prepare(conn, kTextsSql));
    TQ_TRY_ASSIGN(Stmt meeting, Stmt::prepare(conn, kMeetingSql));
    return RowReader{std::move(texts), std::move(meeting), snippets};
  }

  // The hit of a ranked row; nullopt when the row joins no meeting (the single statement
  // drops it). Statements are reset before returning, so that no read lock outlives it.
  Result<std::optional<SearchHit>> read(const RankedRow& r) {
    auto out = read_row(r);
    texts.reset();
    meeting.reset();
    return out;
  }

 private:
  Result<std::optional<SearchHit>> read_row(const RankedRow& r) {
    TQ_TRY(texts.bind({r.rowid}));
    TQ_TRY_ASSIGN(bool row, texts.step());
    if (!row) return make_error("index row {} left during the search", r.rowid);
    Row t = texts.row();
    for (int c = 0; c < 4; ++c) {
      TQ_TRY_ASSIGN(cols[c], t.opt_text_view(c));
    }
    if (!cols[0]) return std::optional<SearchHit>();
    TQ_TRY(meeting.bind({*cols[0]}));
    TQ_TRY_ASSIGN(bool found, meeting.step());
    if (!found) return std::optional<SearchHit>();
    SearchHit hit;
    TQ_TRY_ASSIGN(hit.title, meeting.row().text(0));
    TQ_TRY_ASSIGN(hit.started_at, meeting.row().int64(1));
    hit.meeting_id = std::string(*cols[0]);
    hit.rank = r.rank;
    TQ_TRY_ASSIGN(hit.snippet, search_snippet(*snippets, r.hits, cols));
    // As read from the single statement's column: a snippet is text like any other.
    if (!text::is_valid_utf8(hit.snippet)) return make_error("invalid UTF-8 text at index 0, name snippet");
    return std::optional<SearchHit>(std::move(hit));
  }
};

}  // namespace

// Reading a returned row and building its snippet costs tens of microseconds, so the rows
// are read side by side, each worker on a read-only connection of its own. Callers hold the
// database lock for the whole search, so every connection reads the same committed file.
class SnippetReaders {
 public:
  SnippetReaders(std::string path, size_t workers) : path_(std::move(path)) {
    for (size_t i = 0; i < workers; ++i)
      threads_.push_back(spawn_named("tarnquill-snippet", [this] { work(); }));
  }
  ~SnippetReaders() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  SnippetReaders(const SnippetReaders&) = delete;
  SnippetReaders& operator=(const SnippetReaders&) = delete;

  // The hits of the rows, in their order (nullopt for a row without a meeting). The caller
  // works too, on its own connection, and returns once every row is done; a worker that
  // wakes late finds nothing left to take. On failures the first failing row's error.
  Result<std::vector<std::optional<SearchHit>>> run(RowReader& caller, const std::vector<RankedRow>& rows) {
    auto job = std::make_shared<Job>();
    job->rows = &rows;
    job->count = rows.size();
    job->results.resize(rows.size());
    if (!threads_.empty() && rows.size() > 1) {
      {
        std::lock_guard lk(mu_);
        job_ = job;
        ++generation_;
      }
      wake_.notify_all();
    }
    take_all(*job, caller);
    {
      std::unique_lock lk(mu_);
      done_.wait(lk, [&] { return job->done == rows.size(); });
      job_.reset();
    }
    std::vector<std::optional<SearchHit>> out;
    out.reserve(rows.size());
    for (auto& r : job->results) {
      if (!r->ok()) return std::move(*r).error();
      out.push_back(std::move(*r).value());
    }
    return out;
  }

 private:
  struct Job {
    // Read only below `count`: a worker that takes an index past it may run after the
    // caller has returned and the rows are gone.
    const std::vector<RankedRow>* rows = nullptr;
    size_t count = 0;
    std::vector<std::optional<Result<std::optional<SearchHit>>>> results;
    std::atomic<size_t> next{0};
    size_t done = 0;  // under mu_
  };

  void take_all(Job& job, RowReader& reader) {
    for (;;) {
      size_t i = job.next.fetch_add(1);
      if (i >= job.count) return;
      job.results[i] = reader.read((*job.rows)[i]);
      std::lock_guard lk(mu_);
      if (++job.done == job.count) done_.notify_all();
    }
  }

  void work() {
    sqlite3* conn = nullptr;
    std::optional<RowReader> reader;
    bool tried = false;
    uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lk(mu_);
        wake_.wait(lk, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) break;
        seen = generation_;
        job = job_;
      }
      if (!job) continue;
      if (!tried) {
        // Opened on first use; a worker without a connection leaves its share to the others.
        tried = true;
        if (sqlite3_open_v2(path_.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
          sqlite3_extended_result_codes(conn, 1);
          sqlite3_busy_timeout(conn, 5000);
          sqlite3_exec(conn, kMapPragma, nullptr, nullptr, nullptr);
          auto snippets = register_snippet(conn);
          if (snippets.ok()) {
            auto r = RowReader::open(conn, *snippets);
            if (r.ok()) reader.emplace(std::move(*r));
          }
        }
      }
      if (reader) take_all(*job, *reader);
    }
    reader.reset();
    sqlite3_close_v2(conn);
  }

  std::string path_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  bool stopping_ = false;
  uint64_t generation_ = 0;
  std::shared_ptr<Job> job_;
};

}  // namespace detail

// Ranks every match first and builds snippets only for the rows returned. A statement
// selecting snippet() beside the rank builds one per match before sorting (and a snippet
// tokenises its whole column); letting FTS5 sort by its own rank instead stores every
// match's position lists in its sorter, which costs as much again. Here the ranking reads
// nothing but the index: tq_hits hands over what a snippet needs, cheaply beside bm25, and
// the stored texts, meeting and snippet are read for the rows returned only. The rows, their
// order, ranks and snippets are those of the single statement
//   SELECT ... snippet() ... FROM meetings_fts JOIN meetings ... ORDER BY rank LIMIT n.
// An index row whose meeting is gone is not a hit there; should any turn up among the first
// n, the ranking is read again further down.
Result<std::vector<SearchHit>> fts_search(Db& db, std::string_view expression, int64_t limit) {
  sqlite3* conn = db.raw();
  if (!db.snippet_readers_) {
    // An in-memory or temporary database has no file another connection could read.
    const char* file = sqlite3_db_filename(conn, "main");
    // Four beside the caller: on a busy machine (a call in progress) more readers only
    // queue for the same cores and the search gets slower, not faster.
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    size_t workers = file && *file ? std::min<size_t>(cores - 1, 4) : 0;
    db.snippet_readers_ = std::make_shared<detail::SnippetReaders>(file ? file : "", workers);
  }
  TQ_TRY_ASSIGN(auto reader, detail::RowReader::open(conn, db.snippets_));
  for (int64_t want = limit;;) {
    TQ_TRY_ASSIGN(auto ranked, query<detail::RankedRow>(conn,
                                                        "SELECT\n"
                                                        "rowid,\n"
                                                        "bm25(meetings_fts, 10.0, 1.0, 4.0) AS rank,\n"
                                                        "tq_hits(meetings_fts)\n"
                                                        "FROM meetings_fts\n"
                                                        "WHERE meetings_fts MATCH ?1\n"
                                                        "ORDER BY rank ASC\n"
                                                        "LIMIT ?2",
                                                        {expression, want}, [](const Row& r) -> Result<detail::RankedRow> {
                                                          detail::RankedRow v;
                                                          TQ_TRY_ASSIGN(v.rowid, r.int64(0));
                                                          TQ_TRY_ASSIGN(v.rank, r.real(1));
                                                          TQ_TRY_ASSIGN(v.hits, r.blob(2));
                                                          return v;
                                                        }));
    TQ_TRY_ASSIGN(auto rows, db.snippet_readers_->run(reader, ranked));
    std::vector<SearchHit> hits;
    hits.reserve(rows.size());
    for (auto& h : rows) {
      if (limit >= 0 && static_cast<int64_t>(hits.size()) >= limit) break;
      if (h) hits.push_back(std::move(*h));
    }
    const bool short_of_rows = static_cast<int64_t>(hits.size()) < limit;
    if (limit < 0 || !short_of_rows || static_cast<int64_t>(ranked.size()) < want) return hits;
    want = want > INT64_MAX / 2 ? INT64_MAX : want * 2;
  }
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
