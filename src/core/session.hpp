#pragma once
// Session manifests: the small JSON file each recording leaves beside its two tracks, so a
// recording that never reached a saved meeting (quit, crash) can be found and finished at
// the next launch. Stateless: every call takes the recordings folder.
//
// Session ids come from outside (the front end) and name files, so every function that
// takes one refuses ids that are not UUIDs.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::session {

struct SessionManifest {
  std::string session_id;
  std::optional<std::string> mic_path;
  std::optional<std::string> sys_path;
  int64_t started_at = 0;  // Unix seconds
  std::string title_hint;
  std::string incremental_transcript;
  bool finalized = false;

  // A fresh manifest: empty transcript, not finalized.
  static SessionManifest create(std::string session_id, std::optional<std::string> mic_path,
                                std::optional<std::string> sys_path, int64_t started_at,
                                std::string title_hint);

  bool operator==(const SessionManifest&) const = default;
  Json to_json() const;
  // Lenient: session_id and started_at required, the rest defaults; unknown keys ignored.
  static Result<SessionManifest> from_json(const Json& j);
};

// One orphan as the front end sees it.
struct OrphanSession {
  std::string session_id;
  std::string title_hint;
  int64_t started_at = 0;
  std::optional<int64_t> audio_secs;  // whole seconds of the microphone track
  bool operator==(const OrphanSession&) const = default;
  Json to_json() const;
};

struct TranscriptChoice {
  enum class Kind { Fresh, Incremental, Empty, Silent };
  Kind kind = Kind::Empty;
  std::string text;  // Fresh and Incremental only
  bool operator==(const TranscriptChoice&) const = default;
};

// The track-length reader (transcriber::wav_duration_ms), passed in from above.
using DurationFn = std::function<std::optional<int64_t>(const std::filesystem::path&)>;

bool is_valid_session_id(std::string_view id);

// folder / ("session-" + id + ".json"); the id is not checked here.
std::filesystem::path manifest_path(const std::filesystem::path& folder, std::string_view session_id);

// Creates the folder, writes to a temporary file beside the manifest, flushes it to disk and
// renames it over the manifest: the file on disk is always a whole manifest.
Status write(const std::filesystem::path& folder, const SessionManifest& m);
Result<SessionManifest> read(const std::filesystem::path& path);
Result<SessionManifest> read_by_id(const std::filesystem::path& folder, std::string_view session_id);

// Read-modify-write under a per-manifest lock, so overlapping changes (progress updates, the
// pre-roll trim) never lose each other. `change` answers whether it changed anything; only
// then is the manifest written. A manifest that cannot be read is left alone (success).
Status modify(const std::filesystem::path& folder, std::string_view session_id,
              const std::function<bool(SessionManifest&)>& change);

// Replaces the transcript / title hint when given and different; a missing or finalized
// manifest is left alone (success).
Status update_progress(const std::filesystem::path& folder, std::string_view session_id,
                       const std::optional<std::string>& transcript,
                       const std::optional<std::string>& title_hint);

// Deletes the manifest; when that fails for a reason other than absence, marks it
// finalized instead. Never fails. `remove` is the deletion (unlink(2) semantics), a seam
// for tests: a folder where deleting fails but writing works is hard to make otherwise.
using RemoveFn = int (*)(const char* path);
void clear(const std::filesystem::path& folder, std::string_view session_id, RemoveFn remove = ::unlink);

// Unfinalized manifests whose microphone track exists, newest started_at first.
std::vector<SessionManifest> enumerate_orphans(const std::filesystem::path& folder);
std::vector<OrphanSession> enumerate_orphan_sessions(const std::filesystem::path& folder,
                                                     const DurationFn& duration_ms);

TranscriptChoice choose_transcript(std::string_view fresh, std::string_view incremental,
                                   bool speech_present);

// How far a manifest's started_at may lie after the started_at of the meeting saved from the
// same recording. The front end takes the meeting's start before it sends record start; the
// manifest's is taken at record start's end, after the microphone's 3 s watch for early
// errors, the helper's spawn, the glossary build and (with a pre-roll) the buffer's
// teardown; both shift by the same whole seconds of pre-roll and trim. 3 s + 2 s for the
// rest + 1 s for the two clocks read in whole seconds. A start that takes longer (a failed
// pre-roll start followed by a plain one) only offers its saved recording once more.
inline constexpr int64_t kSameRecordingSlackSecs = 6;

// True when a saved meeting is the recording of this manifest start: the meeting's start
// lies at most 1 s after it (a front end rounding to the nearest second) and at most
// kSameRecordingSlackSecs before it. The meeting's end plays no part: a recording started
// soon after another meeting is a different one and is offered.
bool is_same_recording(int64_t orphan_started_at, const db::Meeting& meeting);

// The orphans offered for recovery: every orphan that a saved meeting is the same recording
// of is cleared, the rest are answered in order.
std::vector<OrphanSession> list_orphan_sessions(const std::filesystem::path& folder,
                                                const std::vector<db::Meeting>& meetings,
                                                const DurationFn& duration_ms);

}  // namespace tq::session
