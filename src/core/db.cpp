// Connection, statement helpers, schema and opening of the meeting store.
#include "core/db.hpp"

#include <sqlite3.h>

#include <bit>
#include <cstring>

#include "core/db_internal.hpp"
#include "core/db_snippet.hpp"
#include "util/text.hpp"

namespace tq::db {

namespace detail {

// SQLite keeps only the latest message per connection, so this must run before another call on it.
// The connection is null when SQLite could not even allocate a handle.
Error sqlite_error(sqlite3* conn) {
  return Error(conn ? sqlite3_errmsg(conn) : "out of memory");
}

// Lets a record arrive as an object or as a bare array whose values follow the order of keys: with
// keys a and b, [1, 2] becomes {"a": 1, "b": 2}. The array length must match exactly. An object is
// passed through without looking at its keys, so missing ones are left to the caller.
Result<Json> as_object(const Json& v, std::initializer_list<const char*> keys, std::string_view what) {
  if (v.is_object()) return v;
  if (v.is_array()) {
    if (v.size() != keys.size()) return make_error("invalid length {}, expected {} elements", v.size(), keys.size());
    Json obj = Json::object();
    size_t i = 0;
    for (const char* k : keys) obj[k] = v[i++];
    return obj;
  }
  return make_error("invalid type: expected {}", what);
}

namespace {
const char* storage_class_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}
}  // namespace

// Reports the storage class found in the row, not the one that was wanted. SQLite may answer a
// null column name when memory runs out, hence the question mark.
Error Row::type_error(int col) const {
  const char* name = sqlite3_column_name(s_, col);
  return make_error("invalid column type {} at index {}, name {}", storage_class_name(sqlite3_column_type(s_, col)),
                    col, name ? name : "?");
}

bool Row::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

// The base of the text readers. The type is tested first because sqlite3_column_text would
// otherwise quietly turn a number into text. The view points into SQLite's own memory and dies
// with the next step or the end of the statement, so callers that keep the value must use text or
// opt_text, which copy.
Result<std::string_view> Row::text_view(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_TEXT) return type_error(col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // The length is asked for after the text, the order SQLite recommends, since fetching the text
  // may convert the value and change its size.
  int n = sqlite3_column_bytes(s_, col);
  std::string_view v = p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
  if (!text::is_valid_utf8(v)) {
    const char* name = sqlite3_column_name(s_, col);
    return make_error("invalid UTF-8 text at index {}, name {}", col, name ? name : "?");
  }
  return v;
}

// Only NULL becomes nothing; a value of the wrong type is still an error. The other opt_ readers
// follow the same rule.
Result<std::optional<std::string_view>> Row::opt_text_view(int col) const {
  if (is_null(col)) return std::optional<std::string_view>();
  TQ_TRY_ASSIGN(std::string_view v, text_view(col));
  return std::optional<std::string_view>(v);
}

Result<std::string> Row::text(int col) const {
  TQ_TRY_ASSIGN(std::string_view v, text_view(col));
  return std::string(v);
}

Result<std::optional<std::string>> Row::opt_text(int col) const {
  if (is_null(col)) return std::optional<std::string>();
  TQ_TRY_ASSIGN(std::string v, text(col));
  return std::optional<std::string>(std::move(v));
}

// Strict on purpose of the stored class: a real 3.0 or the text "3" is refused rather than
// converted.
Result<int64_t> Row::int64(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_INTEGER) return type_error(col);
  return static_cast<int64_t>(sqlite3_column_int64(s_, col));
}

Result<std::optional<int64_t>> Row::opt_int64(int col) const {
  if (is_null(col)) return std::optional<int64_t>();
  TQ_TRY_ASSIGN(int64_t v, int64(col));
  return std::optional<int64_t>(v);
}

// Integers are accepted too and widened to double, which rounds values beyond 2^53. Text, blobs
// and NULL are errors.
Result<double> Row::real(int col) const {
  int t = sqlite3_column_type(s_, col);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(s_, col);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(s_, col));
  return type_error(col);
}

// SQLite has no boolean class, so flags are integers and anything but zero is true. NULL is an
// error, not false.
Result<bool> Row::boolean(int col) const {
  TQ_TRY_ASSIGN(int64_t v, int64(col));
  return v != 0;
}

Result<std::vector<uint8_t>> Row::blob(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_BLOB) return type_error(col);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  // SQLite gives a null pointer for a blob of length zero, so that case is an empty vector and not
  // a failure. NULL itself was already refused above.
  if (!p || n <= 0) return std::vector<uint8_t>();
  return std::vector<uint8_t>(p, p + n);
}

// The length is passed along, so the SQL need not end in a nul byte. On success the returned Stmt
// owns the handle and finalises it.
Result<Stmt> Stmt::prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &s, &tail);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(conn);
    sqlite3_finalize(s);
    return e;
  }
  // SQL made only of blanks or comments compiles without error but gives no statement, and there
  // would be nothing to bind or step.
  if (!s) return make_error("empty statement");
  return Stmt(conn, s);
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

// Binds in list order, the first value to ?1, because SQLite counts parameters from 1. Text and
// blobs are copied (SQLITE_TRANSIENT), so the caller's buffers may go as soon as this returns. Too
// many values are an error from SQLite, while parameters left without a value read as NULL.
Status Stmt::bind(std::initializer_list<Param> params) {
  int idx = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    switch (p.kind) {
      case Param::Kind::Null:
        rc = sqlite3_bind_null(s_, idx);
        break;
      case Param::Kind::Int:
        rc = sqlite3_bind_int64(s_, idx, p.i);
        break;
      case Param::Kind::Real:
        rc = sqlite3_bind_double(s_, idx, p.r);
        break;
      case Param::Kind::Text:
        // A null pointer would bind NULL; empty text must stay text.
        rc = sqlite3_bind_text64(s_, idx, p.s.data() ? p.s.data() : "", p.s.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Param::Kind::Blob:
        // An empty blob may come with a null pointer, which would bind NULL and fail a NOT NULL
        // column. A zero-length zeroblob remains a blob, which Row::blob can read back.
        if (p.s.empty())
          rc = sqlite3_bind_zeroblob(s_, idx, 0);
        else
          rc = sqlite3_bind_blob64(s_, idx, p.s.data(), p.s.size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return sqlite_error(conn_);
    ++idx;
  }
  return ok();
}

// True means a row is ready to read, false that the statement has finished. A lock that outlasts
// the busy timeout arrives here as an error.
Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(conn_);
}

// Steps to the end and throws rows away, since a statement has done all its work only when it
// reports done. The count is SQLite's for the latest INSERT, UPDATE or DELETE on this connection:
// rows removed by a foreign key cascade are not in it, and after an ALTER TABLE it says nothing
// about that statement.
Result<int64_t> execute(sqlite3* conn, std::string_view sql, std::initializer_list<Param> params) {
  TQ_TRY_ASSIGN(Stmt st, Stmt::prepare(conn, sql));
  TQ_TRY(st.bind(params));
  for (;;) {
    TQ_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(conn));
}

}  // namespace detail

using detail::execute;
using detail::query;
using detail::Row;

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meetings (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER NOT NULL,
  transcript TEXT NOT NULL,
  raw_notes TEXT NOT NULL,
  enhanced_notes TEXT NOT NULL,
  linked_event_id TEXT
);
CREATE TABLE IF NOT EXISTS slides (
  meeting_id TEXT NOT NULL,
  t_ms INTEGER NOT NULL,
  text TEXT NOT NULL,
  FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_slides_meeting ON slides(meeting_id, t_ms);
CREATE TABLE IF NOT EXISTS speaker_profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  embedding BLOB NOT NULL,
  embedder_tag TEXT NOT NULL DEFAULT 'wespeaker-voxceleb-cam-plus',
  segment_count INTEGER NOT NULL DEFAULT 0,
  meeting_count INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS speaker_suggestions (
  meeting_id TEXT NOT NULL,
  speaker TEXT NOT NULL,
  name TEXT NOT NULL,
  support INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  confidence REAL NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'vlm',
  auto_applied INTEGER NOT NULL DEFAULT 0,
  profile_id TEXT,
  PRIMARY KEY (meeting_id, speaker)
);
CREATE TABLE IF NOT EXISTS speaker_name_hints (
  meeting_id TEXT NOT NULL,
  speaker TEXT NOT NULL,
  name TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'screen',
  support INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (meeting_id, speaker, name)
);
CREATE TABLE IF NOT EXISTS meeting_roster (
  meeting_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (meeting_id, name)
);
CREATE TABLE IF NOT EXISTS meeting_invitees (
  meeting_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (meeting_id, name)
);
CREATE TABLE IF NOT EXISTS meeting_attendance (
  meeting_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL,
  app TEXT NOT NULL,
  joined_ms INTEGER NOT NULL,
  left_ms INTEGER,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (meeting_id, ordinal)
);
CREATE TABLE IF NOT EXISTS speaker_confirmations (
  meeting_id TEXT NOT NULL,
  speaker TEXT NOT NULL,
  name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (meeting_id, speaker)
);
CREATE TABLE IF NOT EXISTS todos (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL,
  text TEXT NOT NULL,
  assignee TEXT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_todos_meeting ON todos(meeting_id);
CREATE TABLE IF NOT EXISTS dictionary_terms (
  id TEXT PRIMARY KEY,
  term TEXT NOT NULL,
  term_fold TEXT NOT NULL UNIQUE,
  source TEXT NOT NULL DEFAULT 'manual',
  enabled INTEGER NOT NULL DEFAULT 1,
  pinned INTEGER NOT NULL DEFAULT 0,
  is_person INTEGER NOT NULL DEFAULT 0,
  last_seen_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dictionary_sources (
  source TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS meeting_segments (
  meeting_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  speaker TEXT NOT NULL,
  text TEXT NOT NULL,
  tokens_json TEXT,
  PRIMARY KEY (meeting_id, idx),
  FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS meeting_audio (
  meeting_id TEXT PRIMARY KEY,
  mic_path TEXT,
  sys_path TEXT,
  created_at INTEGER NOT NULL,
  FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS quorvane_summary (
  meeting_id TEXT PRIMARY KEY,
  passes INTEGER NOT NULL,
  tiles_detected INTEGER NOT NULL,
  vlm_attempts INTEGER NOT NULL,
  vlm_usable INTEGER NOT NULL,
  unique_names INTEGER NOT NULL,
  roster_names INTEGER NOT NULL,
  roster_reads INTEGER NOT NULL,
  window_app TEXT,
  display_index INTEGER,
  display_count INTEGER,
  display_is_main INTEGER,
  window_changes INTEGER NOT NULL,
  vlm_available INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);
CREATE VIRTUAL TABLE IF NOT EXISTS meetings_fts USING fts5(
  meeting_id UNINDEXED,
  title,
  transcript,
  notes,
  tokenize = 'unicode61 remove_diacritics 2'
);
)sql";

// Column names of a table, rows whose name cannot be read skipped.
Result<std::vector<std::string>> column_names(sqlite3* conn, std::string_view table) {
  TQ_TRY_ASSIGN(detail::Stmt st, detail::Stmt::prepare(conn, fmt::format("PRAGMA table_info({})", table)));
  std::vector<std::string> names;
  for (;;) {
    TQ_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    // Column 1 of table_info is the column's name; column 0 is its position.
    auto name = st.row().text(1);
    if (name.ok()) names.push_back(std::move(name).value());
  }
  return names;
}

// Brings tables created with fewer columns up to kSchema and changes nothing on a fresh file. Each
// ALTER stands alone and is guarded by the column list, so a run that stopped halfway goes on at
// the next open. SQLite adds a NOT NULL column to a table only with a default that is not NULL,
// which existing rows then take. Keep these declarations equal to those in kSchema, or old and new
// files will differ.
Status migrate(Db& db) {
  sqlite3* conn = db.raw();
  TQ_TRY_ASSIGN(auto profile_cols, column_names(conn, "speaker_profiles"));
  bool has_tag = false;
  for (const auto& n : profile_cols) {
    if (n == "embedder_tag") {
      has_tag = true;
      break;
    }
  }
  // Written out here because add_column_if_missing alters speaker_suggestions only.
  if (!has_tag) {
    TQ_TRY(execute(conn,
                   "ALTER TABLE speaker_profiles\n"
                   "ADD COLUMN embedder_tag TEXT NOT NULL\n"
                   "DEFAULT 'wespeaker-voxceleb-cam-plus'"));
  }
  TQ_TRY_ASSIGN(auto sugg_cols, column_names(conn, "speaker_suggestions"));
  TQ_TRY(add_column_if_missing(db, sugg_cols, "confidence", "REAL NOT NULL DEFAULT 0"));
  TQ_TRY(add_column_if_missing(db, sugg_cols, "source", "TEXT NOT NULL DEFAULT 'vlm'"));
  TQ_TRY(add_column_if_missing(db, sugg_cols, "auto_applied", "INTEGER NOT NULL DEFAULT 0"));
  TQ_TRY(add_column_if_missing(db, sugg_cols, "profile_id", "TEXT"));
  return ok();
}

// Rebuilds the whole full-text index when some meeting has no row in it. The check reads the
// index's own content table (column c0 holds meeting_id) once, with the meeting ids in an
// ephemeral index, instead of scanning the index once per meeting: a per-meeting scan reads
// every stored transcript for every meeting and does not finish on a large store.
Status repair_index(sqlite3* conn) {
  // The IS NOT NULL filter matters: in SQL, NOT IN against a list containing a NULL is never true,
  // so a single such row would bring the count to zero and hide every missing meeting.
  TQ_TRY_ASSIGN(auto missing,
                detail::query_one<int64_t>(conn,
                                           "SELECT COUNT(*) FROM meetings m\n"
                                           "WHERE m.id NOT IN (\n"
                                           "SELECT f.c0 FROM meetings_fts_content f WHERE f.c0 IS NOT NULL\n"
                                           ")",
                                           {}, [](const Row& r) { return r.int64(0); }));
  if (!missing || *missing == 0) return ok();
  // Everything goes, not just the gaps, because the loop below inserts all meetings and those
  // already indexed would otherwise appear twice. If the rebuild is interrupted, some meetings
  // still lack a row, so the next open finds them and starts over.
  TQ_TRY(execute(conn, "DELETE FROM meetings_fts"));
  // Streamed: holding every transcript in memory at once is not needed, since inserting into
  // the index does not disturb the read of the meetings table.
  TQ_TRY_ASSIGN(detail::Stmt st,
                detail::Stmt::prepare(conn, "SELECT id, title, transcript, raw_notes, enhanced_notes FROM meetings"));
  for (;;) {
    TQ_TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    Row r = st.row();
    // These are copies, not views, and a value that is not valid text ends the rebuild with an
    // error that Db::open returns.
    TQ_TRY_ASSIGN(std::string id, r.text(0));
    TQ_TRY_ASSIGN(std::string title, r.text(1));
    TQ_TRY_ASSIGN(std::string transcript, r.text(2));
    TQ_TRY_ASSIGN(std::string raw, r.text(3));
    TQ_TRY_ASSIGN(std::string enhanced, r.text(4));
    TQ_TRY(execute(conn,
                   "INSERT INTO meetings_fts (meeting_id, title, transcript, notes)\n"
                   "VALUES (?1, ?2, ?3, ?4)",
                   {id, title, transcript, fts_notes_text(enhanced, raw)}));
  }
  return ok();
}

}  // namespace

// Builds the notes column of the index, enhanced notes first, then a blank line and the raw notes.
// Both are trimmed, and equal texts are stored once so that their words do not count double in a
// search: "A" and "B" give "A\n\nB", while "A" and " A " give "A".
std::string fts_notes_text(std::string_view enhanced_notes, std::string_view raw_notes) {
  std::string_view e = text::trim(enhanced_notes);
  std::string_view r = text::trim(raw_notes);
  if (e.empty()) return std::string(r);
  if (r.empty() || r == e) return std::string(e);
  std::string out(e);
  out += "\n\n";
  out += r;
  return out;
}

// Writes each float as its four IEEE bytes, lowest first. Shifting rather than copying memory
// makes the stored form the same on every byte order: 1.0 is 0x3f800000 and becomes 00 00 80 3f.
std::vector<uint8_t> encode_embedding(const std::vector<float>& v) {
  std::vector<uint8_t> out;
  out.reserve(v.size() * 4);
  for (float f : v) {
    auto u = std::bit_cast<uint32_t>(f);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(u >> (8 * k)));
  }
  return out;
}

// The inverse of encode_embedding. Up to three bytes left over at the end are ignored, so 10 bytes
// give two floats; a caller that needs a certain dimension has to check the length itself.
std::vector<float> decode_embedding(const uint8_t* data, size_t size) {
  std::vector<float> out;
  out.reserve(size / 4);
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t u = uint32_t(data[i]) | (uint32_t(data[i + 1]) << 8) | (uint32_t(data[i + 2]) << 16) |
                 (uint32_t(data[i + 3]) << 24);
    out.push_back(std::bit_cast<float>(u));
  }
  return out;
}

// The existing list must come from speaker_suggestions, the table altered here. Name and
// declaration go into the SQL as they are, so pass constants only.
Status add_column_if_missing(Db& db, const std::vector<std::string>& existing, std::string_view name,
                             std::string_view declaration) {
  for (const auto& n : existing)
    if (n == name) return ok();
  TQ_TRY(execute(db.raw(), fmt::format("ALTER TABLE speaker_suggestions ADD COLUMN {} {}", name, declaration)));
  return ok();
}

// Opens the file and gets it ready for use in a fixed order: connection settings, schema,
// migration, index repair, snippet function. The later steps need the tables of the earlier ones,
// and a failure in any of them fails the open.
Result<Db> Db::open(const std::string& path) {
  // SQLite would read the path only up to the nul byte and open a different file.
  if (auto nul = path.find('\0'); nul != std::string::npos)
    return make_error("nul byte found in provided data at position: {}", nul);
  sqlite3* conn = nullptr;
  // SQLITE_OPEN_URI makes a path beginning with "file:" a URI with its options.
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use
  // one Db at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &conn,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. Its message is taken first, then the handle is
    // closed, because no Db owns it yet.
    Error e = detail::sqlite_error(conn);
    sqlite3_close_v2(conn);
    return e;
  }
  // From here on the handle closes the connection on every failure path.
  Db db(conn);
  sqlite3_extended_result_codes(conn, 1);
  // Waits up to 5 seconds for a lock held by another connection before reporting that the database
  // is busy.
  sqlite3_busy_timeout(conn, 5000);
  // Reads map the file, and sorts too large for the page cache stay in memory rather than
  // going through a temporary file. Neither changes what is stored.
  if (sqlite3_exec(conn, detail::kMapPragma, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(conn, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK)
    return detail::sqlite_error(conn);
  // Debian's SQLite leaves foreign keys off per connection; the cascades rely on them.
  if (sqlite3_exec(conn, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK)
    return detail::sqlite_error(conn);
  // One transaction for the whole schema: a fresh file then costs one flush to disk instead
  // of one per statement (start-up time), and a crash cannot leave half a schema behind.
  if (sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return detail::sqlite_error(conn);
  if (sqlite3_exec(conn, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Taken before the ROLLBACK, which would replace the message. The rollback's own result does
    // not matter, as the open fails either way.
    Error e = detail::sqlite_error(conn);
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
  TQ_TRY(migrate(db));
  TQ_TRY(repair_index(conn));
  TQ_TRY_ASSIGN(db.snippets_, detail::register_snippet(conn));
  return db;
}

// The source is left with a null connection, so its destructor closes nothing and exactly one Db
// owns the handle.
Db::Db(Db&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      snippets_(std::exchange(o.snippets_, nullptr)),
      snippet_readers_(std::move(o.snippet_readers_)),
      list_json_size_hint_(o.list_json_size_hint_) {}

Db& Db::operator=(Db&& o) noexcept {
  // Without this test, assigning a Db to itself would close the connection it is meant to keep.
  if (this != &o) {
    snippet_readers_.reset();
    if (conn_) sqlite3_close_v2(conn_);
    conn_ = std::exchange(o.conn_, nullptr);
    snippets_ = std::exchange(o.snippets_, nullptr);
    snippet_readers_ = std::move(o.snippet_readers_);
    list_json_size_hint_ = o.list_json_size_hint_;
  }
  return *this;
}

Db::~Db() {
  // Released by hand because members are destroyed only after this body, which would be after the
  // connection is closed. The move assignment keeps the same order.
  snippet_readers_.reset();
  // With statements still open, sqlite3_close_v2 puts off the real close until the last one is
  // finalised, where sqlite3_close would refuse and leave the connection open.
  if (conn_) sqlite3_close_v2(conn_);
}

}  // namespace tq::db
