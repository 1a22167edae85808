/*
 * Keeps a JSON manifest on disk for each recording session, so that an interrupted recording can
 * be found again. A manifest is created by write, refreshed by update_progress until it is
 * finalized, and removed by clear; one that is left unfinalized while its microphone track exists
 * counts as an orphan. modify and clear hold a lock for the manifest's path across their read and
 * write, so that they don't undo each other's changes. Orphans pass from enumerate_orphans through
 * enumerate_orphan_sessions to list_orphan_sessions, which drops those already saved as meetings.
 */
#include "core/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/fs.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::session {

namespace {

// A missing key and an explicit null both give an empty optional; a value of another type is an
// error, which makes the whole manifest invalid.
Result<std::optional<std::string>> optional_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return make_error("invalid type for `{}`", key);
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> string_or_empty(const Json& j, const char* key) {
  TQ_TRY_ASSIGN(auto v, optional_string(j, key));
  return v.value_or("");
}

Error invalid_id(std::string_view id) {
  return make_error("invalid session id {}", text::debug_quote(id));
}

// Follows links, and counts every stat failure as absent, including a folder that may not be
// searched.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

SessionManifest SessionManifest::create(std::string session_id, std::optional<std::string> mic_path,
                                        std::optional<std::string> sys_path, int64_t started_at,
                                        std::string title_hint) {
  SessionManifest m;
  m.session_id = std::move(session_id);
  m.mic_path = std::move(mic_path);
  m.sys_path = std::move(sys_path);
  m.started_at = started_at;
  m.title_hint = std::move(title_hint);
  return m;
}

Json SessionManifest::to_json() const {
  Json j = Json::object();
  j["session_id"] = session_id;
  j["mic_path"] = mic_path ? Json(*mic_path) : Json(nullptr);
  j["sys_path"] = sys_path ? Json(*sys_path) : Json(nullptr);
  j["started_at"] = started_at;
  j["title_hint"] = title_hint;
  j["incremental_transcript"] = incremental_transcript;
  j["finalized"] = finalized;
  return j;
}

Result<SessionManifest> SessionManifest::from_json(const Json& j) {
  if (!j.is_object()) return Error("expected a manifest object");
  SessionManifest m;
  TQ_TRY_ASSIGN(m.session_id, json::get_string(j, "session_id"));
  TQ_TRY_ASSIGN(m.started_at, json::get_int(j, "started_at"));
  TQ_TRY_ASSIGN(m.mic_path, optional_string(j, "mic_path"));
  TQ_TRY_ASSIGN(m.sys_path, optional_string(j, "sys_path"));
  TQ_TRY_ASSIGN(m.title_hint, string_or_empty(j, "title_hint"));
  TQ_TRY_ASSIGN(m.incremental_transcript, string_or_empty(j, "incremental_transcript"));
  // A missing or null flag keeps the default of the struct, so manifests without the key still
  // load.
  auto fin = j.find("finalized");
  if (fin != j.end() && !fin->is_null()) {
    if (!fin->is_boolean()) return Error("invalid type for `finalized`");
    m.finalized = fin->get<bool>();
  }
  return m;
}

Json OrphanSession::to_json() const {
  Json j = Json::object();
  j["session_id"] = session_id;
  j["title_hint"] = title_hint;
  j["started_at"] = started_at;
  j["audio_secs"] = audio_secs ? Json(*audio_secs) : Json(nullptr);
  return j;
}

bool is_valid_session_id(std::string_view id) { return random::is_uuid(id); }

std::filesystem::path manifest_path(const std::filesystem::path& folder, std::string_view session_id) {
  return folder / ("session-" + std::string(session_id) + ".json");
}

// Takes no lock itself, because modify and clear call it while holding the path's mutex and
// locking that again would deadlock. The id is checked first since it becomes part of the file
// name.
Status write(const std::filesystem::path& folder, const SessionManifest& m) {
  if (!is_valid_session_id(m.session_id)) return invalid_id(m.session_id);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_error("create {}: {}", folder.string(), ec.message());
  return fs::write_file_atomic(manifest_path(folder, m.session_id), json::dump(m.to_json(), 2));
}

Result<SessionManifest> read(const std::filesystem::path& path) {
  TQ_TRY_ASSIGN(auto text, fs::read_file(path));
  auto j = json::parse_strict(text);
  if (!j.ok()) return std::move(j).error().context("invalid manifest {}", path.string());
  auto m = SessionManifest::from_json(*j);
  if (!m.ok()) return std::move(m).error().context("invalid manifest {}", path.string());
  return m;
}

Result<SessionManifest> read_by_id(const std::filesystem::path& folder, std::string_view session_id) {
  if (!is_valid_session_id(session_id)) return invalid_id(session_id);
  return read(manifest_path(folder, session_id));
}

// Runs read, change and write as one step under the path's lock. A false answer from change means
// nothing is written.
Status modify(const std::filesystem::path& folder, std::string_view session_id,
              const std::function<bool(SessionManifest&)>& change) {
  if (!is_valid_session_id(session_id)) return invalid_id(session_id);
  const auto path = manifest_path(folder, session_id);
  std::lock_guard<std::mutex> g(fs::path_lock(path));
  auto m = read(path);
  // A manifest that is missing or unreadable is not an error and is not recreated, so a late
  // progress update can't bring back a session that clear has removed.
  if (!m.ok()) return ok();
  if (!change(*m)) return ok();
  return write(folder, *m);
}

// An absent argument leaves its field alone, and values equal to the stored ones cause no disk
// write. A finalized manifest is not touched.
Status update_progress(const std::filesystem::path& folder, std::string_view session_id,
                       const std::optional<std::string>& transcript,
                       const std::optional<std::string>& title_hint) {
  return modify(folder, session_id, [&](SessionManifest& m) {
    if (m.finalized) return false;
    bool changed = false;
    if (transcript && *transcript != m.incremental_transcript) {
      m.incremental_transcript = *transcript;
      changed = true;
    }
    if (title_hint && *title_hint != m.title_hint) {
      m.title_hint = *title_hint;
      changed = true;
    }
    return changed;
  });
}

// Uses the same lock as modify, so the removal can't fall between the read and the write of a
// progress update. An invalid id is ignored.
void clear(const std::filesystem::path& folder, std::string_view session_id, RemoveFn remove) {
  if (!is_valid_session_id(session_id)) return;
  const auto path = manifest_path(folder, session_id);
  std::lock_guard<std::mutex> g(fs::path_lock(path));
  // errno is tested right after remove, before another call can overwrite it; a manifest that is
  // already gone counts as cleared.
  if (remove(path.c_str()) == 0 || errno == ENOENT) return;
  // Could not delete it: mark it finished so it is never offered again.
  auto m = read(path);
  if (!m.ok()) return;
  m->finalized = true;
  (void)write(folder, *m);
}

// Returns the unfinalized sessions, newest start first. Damaged manifests are skipped, and an
// error while walking the folder returns what was found so far.
std::vector<SessionManifest> enumerate_orphans(const std::filesystem::path& folder) {
  std::vector<SessionManifest> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    // 13 is the 8 characters of "session-" plus the 5 of ".json". The id between them isn't
    // checked here; the one inside the manifest is what callers get.
    if (name.rfind("session-", 0) != 0 || name.size() < 13 ||
        name.compare(name.size() - 5, 5, ".json") != 0)
      continue;
    auto m = read(it->path());
    // The order matters: the manifest must have parsed before its fields are read, and mic_path
    // must be set before it is dereferenced. A session with just a system track is not returned.
    if (!m.ok() || m->finalized || !m->mic_path || !exists(*m->mic_path)) continue;
    out.push_back(std::move(*m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  return out;
}

std::vector<OrphanSession> enumerate_orphan_sessions(const std::filesystem::path& folder,
                                                     const DurationFn& duration_ms) {
  std::vector<OrphanSession> out;
  for (auto& m : enumerate_orphans(folder)) {
    OrphanSession o{m.session_id, m.title_hint, m.started_at, std::nullopt};
    // mic_path can be dereferenced because enumerate_orphans returns no manifest without one. An
    // unknown duration leaves audio_secs empty, which becomes null in the JSON.
    if (auto ms = duration_ms(*m.mic_path)) o.audio_secs = *ms / 1000;
    out.push_back(std::move(o));
  }
  return out;
}

// A fresh transcript with any text wins, even when speech_present is false. Without one, absent
// speech gives Silent and the incremental text is ignored; with speech, the incremental text is
// the fallback and Empty the last resort. Whitespace alone counts as no text, so "  " and "hello"
// with speech give Incremental.
TranscriptChoice choose_transcript(std::string_view fresh, std::string_view incremental,
                                   bool speech_present) {
  using K = TranscriptChoice::Kind;
  auto f = text::trim(fresh);
  if (!f.empty()) return {K::Fresh, std::string(f)};
  if (!speech_present) return {K::Silent, {}};
  auto i = text::trim(incremental);
  if (!i.empty()) return {K::Incremental, std::string(i)};
  return {K::Empty, {}};
}

// The window is lopsided: the orphan may start up to kSameRecordingSlackSecs after the meeting's
// stored start, but at most 1 second before it. With a meeting at 100, an orphan at 99 matches and
// one at 98 doesn't.
bool is_same_recording(int64_t orphan_started_at, const db::Meeting& meeting) {
  // Unsigned distances: stored starts are whatever a client saved, and must not overflow.
  const int64_t m = meeting.started_at, o = orphan_started_at;
  if (o >= m) return static_cast<uint64_t>(o) - static_cast<uint64_t>(m) <= kSameRecordingSlackSecs;
  return static_cast<uint64_t>(m) - static_cast<uint64_t>(o) <= 1;
}

std::vector<OrphanSession> list_orphan_sessions(const std::filesystem::path& folder,
                                                const std::vector<db::Meeting>& meetings,
                                                const DurationFn& duration_ms) {
  std::vector<OrphanSession> out;
  for (auto& o : enumerate_orphan_sessions(folder, duration_ms)) {
    bool saved = std::any_of(meetings.begin(), meetings.end(),
                             [&](const db::Meeting& m) { return is_same_recording(o.started_at, m); });
    // Listing has a side effect: the manifest of a recording already saved as a meeting is removed
    // or marked finalized. Its tracks then stop being protected, so they can be listed, deleted
    // and swept like others.
    if (saved) clear(folder, o.session_id);
    else out.push_back(std::move(o));
  }
  return out;
}

}  // namespace tq::session
