#pragma once
// The recordings folder: one flat folder of "rec-<uuid>.wav" (microphone) and
// "sys-<uuid>.wav" (system audio) tracks beside the session manifests. Listing with the
// meeting each track most likely belongs to, deletion on request and the retention sweep.
// Tracks an unfinished session still needs (its manifest is an orphan, which includes the
// recording in progress) are never listed, deleted or swept. Stateless.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"
#include "core/session.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tq::recordings {

inline constexpr const char* kRetentionKey = "recordingRetentionDays";
inline constexpr int64_t kAttributionWindowMs = 60'000;
inline constexpr int64_t kFirstSweepDelayMs = 30'000;
inline constexpr int64_t kSweepIntervalMs = 21'600'000;

struct RecordingFile {
  std::string id;    // the file name
  std::string kind;  // "rec" or "sys"
  uint64_t size_bytes = 0;
  int64_t modified_ms = 0;
  std::optional<std::string> meeting_id;
  std::optional<std::string> meeting_title;
  bool operator==(const RecordingFile&) const = default;
  Json to_json() const;
};

struct RecordingDeleteFailure {
  std::string id;
  std::string error;
  bool operator==(const RecordingDeleteFailure&) const = default;
  Json to_json() const;
};

struct SweepResult {
  uint64_t removed = 0;
  uint64_t bytes = 0;
  bool operator==(const SweepResult&) const = default;
};

// "sys" or "rec" for a track name ("sys" tested first), nothing for anything else.
std::optional<std::string> is_recording_file(std::string_view name);
// Paths that arrive from outside name a track of this recordings folder only: "rec-"/"sys-" +
// UUID + ".wav", a plain file (no link) whose folder is the recordings folder itself. The
// refusal says "refusing to <use> ...".
Status check_track(const std::filesystem::path& recordings_dir, const std::string& raw, std::string_view use);

// The track paths of every orphan session of the folder.
std::set<std::string> protected_paths(const std::filesystem::path& folder);

// Unprotected tracks, newest modification first, each attributed to the meeting whose start
// lies nearest (within 60 s) to the track's estimated start (modification minus duration).
std::vector<RecordingFile> list(const std::filesystem::path& folder,
                                const std::vector<db::Meeting>& meetings,
                                const session::DurationFn& duration_ms);

// Deletes one track by its file name. Refuses names that are not plain track names
// ("not a recognized recording id: <id>") and protected tracks; an absent file is success.
Status delete_one(const std::filesystem::path& folder, std::string_view id);
// delete_one for each id in order; the failures, in the same order.
std::vector<RecordingDeleteFailure> delete_recordings(const std::filesystem::path& folder,
                                                      const std::vector<std::string>& ids);

// Deletes unprotected tracks last modified strictly before cutoff_ms.
SweepResult sweep_older_than(const std::filesystem::path& folder, int64_t cutoff_ms);

// The retention setting's value as days: a JSON integer that fits 64 bits and is 0 or more;
// 0 (keep everything) for anything else or nothing.
int64_t retention_days(const std::optional<Json>& value);

// One cycle of the sweep: reads the setting from settings.json, sweeps when it is above 0
// and logs what a pass removed.
SweepResult retention_cycle(const std::filesystem::path& folder, Clock& clock);

// The background sweep: 30 s after start, then every 6 hours, until the stop flag is set.
void retention_sweep(const std::filesystem::path& folder, Clock& clock, StopFlag& stop);

}  // namespace tq::recordings
