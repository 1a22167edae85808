#pragma once
// The meeting store: one SQLite connection over "quennet.sqlite" with its full-text index.
//
// Conventions of every operation: statements run one at a time with no transaction, so a
// failure leaves what earlier statements did in place; errors carry SQLite's own message
// with no phrase added here (callers add theirs); reads are strictly typed (a NULL or a value
// of the wrong storage class fails the read instead of becoming "" or 0); list writes replace
// a meeting's rows by delete-then-insert under the meeting id argument, ignoring the
// meeting_id inside the records handed in.
//
// The connection is opened without SQLite's own mutex: callers must never use one Db from two
// threads at once (the application keeps it behind one lock).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace tq::db {

// One saved meeting. Times are Unix seconds.
struct Meeting {
  std::string id;
  std::string title;
  int64_t started_at = 0;
  int64_t ended_at = 0;
  std::string transcript;
  std::string raw_notes;
  std::string enhanced_notes;
  std::optional<std::string> linked_event_id;

  bool operator==(const Meeting&) const = default;

  Json to_json() const;
  // Every key but "linked_event_id" is required; other keys are ignored. The array of the
  // eight values in key order is accepted too.
  static Result<Meeting> from_json(const Json& v);
};

// One search result. The snippet is raw meeting text with "<mark>"/"</mark>" around the hits:
// whoever shows it must escape everything but those marks.
struct SearchHit {
  std::string meeting_id;
  std::string title;
  int64_t started_at = 0;
  std::string snippet;
  double rank = 0.0;  // bm25, lower is better; 0 for recent-meeting hits

  bool operator==(const SearchHit&) const = default;
  Json to_json() const;
};

struct Slide {
  std::string meeting_id;
  int64_t t_ms = 0;
  std::string text;

  bool operator==(const Slide&) const = default;
  Json to_json() const;
  // All three keys required; the array of the three values is accepted too.
  static Result<Slide> from_json(const Json& v);
};

// One speaker-labelled line of a saved transcript; times count from the recording's start.
struct MeetingSegment {
  std::string meeting_id;
  int64_t idx = 0;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string speaker;
  std::string text;

  bool operator==(const MeetingSegment&) const = default;
  Json to_json() const;
  // All six keys required; the array of the six values is accepted too.
  static Result<MeetingSegment> from_json(const Json& v);
};

struct MeetingAudio {
  std::string meeting_id;
  std::optional<std::string> mic_path;
  std::optional<std::string> sys_path;
  int64_t created_at = 0;  // Unix s

  bool operator==(const MeetingAudio&) const = default;
};

// A roster or invitee entry.
struct RosterEntry {
  std::string meeting_id;
  int64_t ordinal = 0;
  std::string name;
  int64_t created_at = 0;  // Unix s

  bool operator==(const RosterEntry&) const = default;
};

struct AttendanceEntry {
  std::string meeting_id;
  int64_t ordinal = 0;
  std::string name;
  std::string app;
  int64_t joined_ms = 0;
  std::optional<int64_t> left_ms;
  int64_t created_at = 0;  // Unix s

  bool operator==(const AttendanceEntry&) const = default;
};

// End-of-meeting summary of the meeting-window vision work.
struct QuorvaneSummary {
  std::string meeting_id;
  int64_t passes = 0;
  int64_t tiles_detected = 0;
  int64_t vlm_attempts = 0;
  int64_t vlm_usable = 0;
  int64_t unique_names = 0;
  int64_t roster_names = 0;
  int64_t roster_reads = 0;
  std::optional<std::string> window_app;
  std::optional<int64_t> display_index;
  std::optional<int64_t> display_count;
  std::optional<bool> display_is_main;
  int64_t window_changes = 0;
  bool vlm_available = false;
  int64_t created_at = 0;  // Unix s

  bool operator==(const QuorvaneSummary&) const = default;
};

// An action item parsed from polished notes, as handed to insert_todos.
struct TodoItem {
  std::string text;
  std::string assignee;
};

struct TodoWithMeeting {
  std::string id;
  std::string meeting_id;
  std::string text;
  std::string assignee;
  bool done = false;
  int64_t created_at = 0;  // Unix ms
  std::string meeting_title;
  int64_t meeting_started_at = 0;  // Unix s

  bool operator==(const TodoWithMeeting&) const = default;
  Json to_json() const;
};

// A stored voiceprint. The owner's own profile is named "__owner__". Times are Unix ms.
struct SpeakerProfile {
  std::string id;
  std::string name;
  std::vector<float> embedding;
  std::string embedder_tag;
  int64_t segment_count = 0;
  int64_t meeting_count = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  bool operator==(const SpeakerProfile&) const = default;
};

struct StoredSuggestion {
  std::string meeting_id;
  std::string speaker;
  std::string name;
  int64_t support = 0;
  int64_t created_at = 0;  // Unix s
  float confidence = 0.0f;
  std::string source;
  bool auto_applied = false;
  std::optional<std::string> profile_id;

  bool operator==(const StoredSuggestion&) const = default;
  Json to_json() const;
};

struct StoredNameHint {
  std::string meeting_id;
  std::string speaker;
  std::string name;
  std::string source;
  int64_t support = 0;
  int64_t created_at = 0;  // Unix s

  bool operator==(const StoredNameHint&) const = default;
};

struct SpeakerConfirmation {
  std::string meeting_id;
  std::string speaker;
  std::string name;
  int64_t created_at = 0;  // Unix s

  bool operator==(const SpeakerConfirmation&) const = default;
};

// The text indexed as a meeting's notes: trimmed enhanced notes, then (when different and not
// empty) a blank line and the trimmed raw notes.
std::string fts_notes_text(std::string_view enhanced_notes, std::string_view raw_notes);

// Little-endian float32, 4 bytes a value; a BLOB's 1-3 trailing bytes are ignored.
std::vector<uint8_t> encode_embedding(const std::vector<float>& v);
std::vector<float> decode_embedding(const uint8_t* data, size_t size);

namespace detail {
class SnippetState;
class SnippetReaders;
}

class Db {
 public:
  // Opens or creates the file, brings the schema up to date and repairs a full-text index
  // that lacks rows. A file that is not a database fails here and is left as it was.
  static Result<Db> open(const std::string& path);

  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // The bare connection, for tools that measure or inspect the file.
  sqlite3* raw() const { return conn_; }

  // Meetings and search.
  Result<std::optional<Meeting>> get(std::string_view id);
  Result<std::vector<Meeting>> list();
  // The JSON array of list()'s meetings (the bytes the compact dump of their JSON forms
  // gives), written straight from the rows; fails where list() fails.
  Result<std::string> list_json();
  // Updates in place (never delete + insert, which would cascade to the dependent rows),
  // then replaces the full-text row.
  Status upsert(const Meeting& m);
  // Deletes the meeting, every per-meeting row and its full-text row. An unknown id is no
  // error. Recorded WAV files are not touched.
  Status delete_meeting(std::string_view id);
  // Every word of the query must match. Only letters and numbers reach the full-text engine,
  // each word quoted, so no user text becomes query syntax. Snippets are raw meeting text plus
  // "<mark>"/"</mark>": consumers must escape everything but those marks before showing them.
  Result<std::vector<SearchHit>> search_meetings(std::string_view query, int64_t limit);
  // Any term may match; a term of several words matches as that sequence.
  Result<std::vector<SearchHit>> search_meetings_any(const std::vector<std::string>& terms, int64_t limit);
  Result<std::vector<SearchHit>> recent_meetings_as_hits(int64_t limit);
  Result<bool> has_todos(std::string_view meeting_id);

  // Per-meeting records.
  Status set_slides(std::string_view meeting_id, const std::vector<Slide>& slides);
  Result<std::vector<Slide>> slides_for(std::string_view meeting_id);
  // Stored with idx = position in the list.
  Status set_meeting_segments(std::string_view meeting_id, const std::vector<MeetingSegment>& segments);
  Result<std::vector<MeetingSegment>> meeting_segments_for(std::string_view meeting_id);
  Status set_meeting_audio(const MeetingAudio& audio);
  Result<std::optional<MeetingAudio>> meeting_audio_for(std::string_view meeting_id);
  Status set_meeting_roster(std::string_view meeting_id, const std::vector<RosterEntry>& roster);
  Result<std::vector<RosterEntry>> meeting_roster_for(std::string_view meeting_id);
  Status set_meeting_invitees(std::string_view meeting_id, const std::vector<RosterEntry>& invitees);
  Result<std::vector<RosterEntry>> meeting_invitees_for(std::string_view meeting_id);
  Status set_meeting_attendance(std::string_view meeting_id, const std::vector<AttendanceEntry>& entries);
  Result<std::vector<AttendanceEntry>> meeting_attendance_for(std::string_view meeting_id);
  Status set_quorvane_summary(const QuorvaneSummary& s);

  // To-dos.
  Result<int64_t> insert_todos(std::string_view meeting_id, const std::vector<TodoItem>& items, int64_t created_at);
  Status set_todo_done(std::string_view id, bool done);
  Result<std::vector<TodoWithMeeting>> all_todos_with_meeting();

  // Speaker records.
  Result<std::vector<SpeakerProfile>> list_speaker_profiles();
  Status upsert_speaker_profile(const SpeakerProfile& p);
  Result<bool> rename_speaker_profile(std::string_view id, std::string_view name, int64_t updated_at);
  Status delete_speaker_profile(std::string_view id);
  Status set_speaker_suggestions(std::string_view meeting_id, const std::vector<StoredSuggestion>& list);
  Result<std::vector<StoredSuggestion>> speaker_suggestions_for(std::string_view meeting_id);
  Status delete_speaker_suggestion(std::string_view meeting_id, std::string_view speaker);
  Status set_speaker_name_hints(std::string_view meeting_id, const std::vector<StoredNameHint>& list);
  Result<std::vector<StoredNameHint>> speaker_name_hints_for(std::string_view meeting_id);
  Status set_speaker_confirmation(const SpeakerConfirmation& c);
  Result<std::vector<SpeakerConfirmation>> speaker_confirmations_for(std::string_view meeting_id);
  // Carries confirmed names into the notes of saved meetings; returns how many changed.
  Result<int64_t> backfill_notes_speaker_labels();

  // Dictionary terms and source switches.
  Result<std::vector<dictionary::DictionaryTerm>> list_dictionary_terms();
  Status insert_dictionary_term(const dictionary::DictionaryTerm& t);
  Result<std::optional<dictionary::DictionaryTerm>> dictionary_term_by_fold(std::string_view fold);
  Status touch_dictionary_term(std::string_view id, int64_t last_seen_at);
  Status delete_dictionary_term(std::string_view id);
  Result<std::vector<dictionary::DictionaryTerm>> delete_all_dictionary_terms();
  Result<int64_t> delete_stale_dictionary_terms(std::string_view source, int64_t cutoff_ms);
  Status set_dictionary_term_enabled(std::string_view id, bool enabled);
  Status set_dictionary_term_pinned(std::string_view id, bool pinned);
  Result<dictionary::SourceToggles> dictionary_source_toggles();
  Status set_dictionary_source_enabled(std::string_view source, bool enabled);

 private:
  friend Result<std::vector<SearchHit>> fts_search(Db& db, std::string_view expression, int64_t limit);
  explicit Db(sqlite3* conn) : conn_(conn) {}
  sqlite3* conn_ = nullptr;
  // The connection's snippet builder (owned by the connection).
  detail::SnippetState* snippets_ = nullptr;
  // Read-only connections that read returned search rows beside this one; started at the
  // first search.
  std::shared_ptr<detail::SnippetReaders> snippet_readers_;
  size_t list_json_size_hint_ = 0;
};

// Deletes a meeting's full-text row.
Status unindex_meeting(Db& db, std::string_view meeting_id);
// Runs a full-text match expression; best rank first, at most limit hits, only meetings that
// still exist. The expression is full-text syntax: never pass user text here unquoted.
Result<std::vector<SearchHit>> fts_search(Db& db, std::string_view expression, int64_t limit);
// Adds one column to speaker_suggestions unless its name is among the existing ones.
Status add_column_if_missing(Db& db, const std::vector<std::string>& existing, std::string_view name,
                             std::string_view declaration);

}  // namespace tq::db
