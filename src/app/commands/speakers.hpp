#pragma once
// The speakers family: voiceprint profiles (the owner's, named and automatic enrolments),
// saving what a finalisation staged, confirming names on a saved meeting, the naming
// screen's data and the meeting's invitee snapshot.
//
// The store writes one statement at a time with no transaction, so a command that fails
// part-way keeps what its earlier writes did.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/slots.hpp"
#include "core/db.hpp"
#include "core/transcript_types.hpp"
#include "speakers/diarizer.hpp"
#include "speakers/speaker_id.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::app {
class App;
class Runtime;
struct AppState;
}  // namespace tq::app

namespace tq::commands {

// Deletes the temporary WAV it holds when it goes away, on every path.
using TempWav = fs::TempPath;

inline constexpr int64_t kOwnerGateMinVoicedMs = 6000;
inline constexpr float kOwnerGateDbfs = -45.0f;
inline constexpr int64_t kOwnerEnrollMinCleanMs = 20000;
inline constexpr int64_t kBriefStayMs = 15000;

struct OwnerVoiceStatus {
  bool enrolled = false;
  int64_t meeting_count = 0;
  std::optional<int64_t> updated_at;
  bool operator==(const OwnerVoiceStatus&) const = default;
  Json to_json() const;
};

// The front end's view of a stored profile: no embedding, no tag.
struct SpeakerProfileInfo {
  std::string id;
  std::string name;
  uint64_t dims = 0;
  int64_t segment_count = 0;
  int64_t meeting_count = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const SpeakerProfileInfo&) const = default;
  static SpeakerProfileInfo from(const db::SpeakerProfile& p);
  Json to_json() const;
};

struct ConfirmSpeakerResult {
  bool enrolled = false;
  std::optional<SpeakerProfileInfo> profile;
  Json to_json() const;
};

// Byte comparison after folding ASCII letters.
bool ascii_ieq(std::string_view a, std::string_view b);

// The first profile named "__owner__", whatever its tag.
std::optional<db::SpeakerProfile> owner_profile(std::vector<db::SpeakerProfile> profiles);
OwnerVoiceStatus owner_status_from(const std::optional<db::SpeakerProfile>& profile, std::string_view embedder_tag);
// Runs on the blocking pool: the recorded clip must hold enough voiced audio, then it is
// diarized with nothing seeded. Failures are the texts the user reads.
Result<diarizer::Diarization> owner_gate_mic_check(const std::filesystem::path& wav,
                                                   const app::AsyncSlot<diarizer::Diarizer>& diarizer);
// ASCII letters lower-cased, digits kept, any other character "_"; "_" trimmed from both
// ends; at most 24 characters.
std::string name_slug(std::string_view name);
// The first auto-applied suggestion of the meeting whose label is the key, or whose name is
// the key ignoring ASCII case.
Result<std::optional<db::StoredSuggestion>> find_auto_row(db::Db& db, std::string_view meeting_id,
                                                          std::string_view key);
std::optional<db::SpeakerProfile> find_profile_by_name(const std::vector<db::SpeakerProfile>& profiles,
                                                       std::string_view name);
// Profiles the user may see: the internal "__" ones left out.
std::vector<SpeakerProfileInfo> collect_profile_infos(const std::vector<db::SpeakerProfile>& profiles);

// ---- enrolment -------------------------------------------------------------------------

using MsRanges = std::vector<std::pair<int64_t, int64_t>>;

// Starts the owner-voice refresh from the clean stretches of the microphone track when there
// are enough of them; returns at once.
void spawn_owner_voiceprint_enroll(app::App& app, app::AppState& state, const std::optional<std::string>& mic_path,
                                   const std::vector<transcriber::Segment>& segments);
void owner_enroll_task(app::Runtime& runtime, const std::filesystem::path& mic, const MsRanges& ranges,
                       const app::AsyncSlot<diarizer::Diarizer>& diarizer, const app::AsyncSlot<db::Db>& db);
// The task's end: the clip's diarization (or why there is none) folded into the owner profile.
void owner_enroll_store(const Result<diarizer::Diarization>& embedded, const app::AsyncSlot<db::Db>& db,
                        int64_t now_ms);
// Blocking: the ranges cut out of the microphone track into a temporary clip beside it,
// diarized; the clip is gone when this returns.
Result<diarizer::Diarization> owner_enroll_embed(const std::filesystem::path& mic, const MsRanges& ranges,
                                                 const app::AsyncSlot<diarizer::Diarizer>& diarizer);
// Samples to 16-bit: clamped to [-1, 1], scaled by 32767, truncated.
std::vector<int16_t> to_i16(const std::vector<float>& samples);
// The samples of each range appended in order, each cut to the track.
std::vector<float> cut_ranges(const std::vector<float>& samples, const MsRanges& ranges);

// Replaces the voiceprint of the profile with that name (any ASCII case), or creates one.
Result<SpeakerProfileInfo> enroll_profile_with_voiceprint(db::Db& db, const diarizer::ClusterVoiceprint& cluster,
                                                          std::string_view name, int64_t now_ms);
// A new profile per auto-bound on-screen name that has none yet; never merges.
void auto_enroll_vlm_bindings(db::Db& db, std::vector<speaker_id::SpeakerSuggestion>& suggestions,
                              const std::vector<diarizer::ClusterVoiceprint>& clusters, int64_t now_ms);

// ---- confirmation ----------------------------------------------------------------------

Status apply_speaker_confirmation(db::Db& db, std::string_view meeting_id, std::string_view speaker,
                                  std::string_view name, const std::optional<db::StoredSuggestion>& prior);
Status rename_confirmed_speaker(db::Db& db, std::string_view meeting_id, std::string_view old_label,
                                std::string_view new_name);
Result<std::optional<std::string>> repair_auto_enrollment(db::Db& db, const std::optional<db::StoredSuggestion>& prior,
                                                          std::string_view name);
bool name_confirmed_elsewhere(const std::vector<db::SpeakerConfirmation>& confirmations, std::string_view name,
                              std::string_view speaker);

// (start, end) in ms from the meeting start of every attendance with a leave time and a stay
// of at most 15 s.
std::vector<std::pair<int64_t, int64_t>> brief_attendance_windows(const std::vector<db::AttendanceEntry>& rows,
                                                                  int64_t meeting_started_at_secs);

// The linked event's invitees who can have been other participants, stored under the
// meeting; none when no snapshot could be taken. Never fails: each failure is a log line.
std::optional<std::vector<std::string>> invitee_snapshot(app::App& app, app::AppState& state,
                                                         const std::string& meeting_id,
                                                         const std::optional<std::string>& event_id);

}  // namespace tq::commands
