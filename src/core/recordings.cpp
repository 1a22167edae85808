/*
 * Lists, deletes and ages out the audio tracks in the recordings folder, and checks track paths
 * that come from callers. Before removing or listing anything, the code asks
 * session::enumerate_orphans which tracks are still needed and leaves those alone. The background
 * path runs from retention_sweep through retention_cycle, which turns the setting into a cutoff
 * time, to sweep_older_than. Nothing is cached: the folder, the manifests and the setting are read
 * again on each call.
 */
#include "core/recordings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/settings.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace tq::recordings {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The entry's own metadata (a link is not followed); nothing when unreadable or before
// the epoch.
struct Meta {
  uint64_t size;
  int64_t modified_ms;
};
std::optional<Meta> metadata(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return Meta{static_cast<uint64_t>(st.st_size),
              static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000};
}

// Calls fn with the path of each entry, without descending into subfolders. A folder that can't be
// opened yields no entries, and an error midway ends the walk quietly, so callers may see a
// partial listing.
template <typename Fn>
void for_each_entry(const std::filesystem::path& folder, Fn fn) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    fn(it->path());
  }
}


}  // namespace

Json RecordingFile::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = kind;
  j["size_bytes"] = size_bytes;
  j["modified_ms"] = modified_ms;
  j["meeting_id"] = meeting_id ? Json(*meeting_id) : Json(nullptr);
  j["meeting_title"] = meeting_title ? Json(*meeting_title) : Json(nullptr);
  return j;
}

Json RecordingDeleteFailure::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["error"] = error;
  return j;
}

std::optional<std::string> is_recording_file(std::string_view name) {
  if (!ends_with(name, ".wav")) return std::nullopt;
  if (name.rfind("sys-", 0) == 0) return "sys";
  if (name.rfind("rec-", 0) == 0) return "rec";
  return std::nullopt;
}

// The set holds the path strings just as the manifests store them, and callers look up folder /
// name as text. A track is therefore matched when the folder is spelled as it was when the
// manifest was written.
std::set<std::string> protected_paths(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& m : session::enumerate_orphans(folder)) {
    if (m.mic_path) out.insert(*m.mic_path);
    if (m.sys_path) out.insert(*m.sys_path);
  }
  return out;
}

std::vector<RecordingFile> list(const std::filesystem::path& folder,
                                const std::vector<db::Meeting>& meetings,
                                const session::DurationFn& duration_ms) {
  const auto keep = protected_paths(folder);
  std::vector<RecordingFile> out;
  for_each_entry(folder, [&](const std::filesystem::path& p) {
    // Compared by the raw file name, before sanitizing, because a name with replaced bytes would
    // no longer equal the stored path.
    if (keep.count((folder / p.filename()).string())) return;
    const std::string name = text::sanitize_utf8(p.filename().string());
    auto kind = is_recording_file(name);
    if (!kind) return;
    auto meta = metadata(p);
    if (!meta) return;
    RecordingFile f{name, *kind, meta->size, meta->modified_ms, std::nullopt, std::nullopt};
    // An unknown duration counts as 0, which leaves the modification time as the start. Example:
    // modified at 1,000,000 ms with 40,000 ms of audio gives 960,000; a meeting started at 950 s
    // is 10,000 ms away and qualifies. 128 bits keep extreme stored starts from overflowing when
    // multiplied by 1000.
    const __int128 start = static_cast<__int128>(meta->modified_ms) - duration_ms(p).value_or(0);
    const db::Meeting* best = nullptr;
    __int128 best_diff = 0;
    for (const auto& m : meetings) {
      __int128 diff = static_cast<__int128>(m.started_at) * 1000 - start;
      if (diff < 0) diff = -diff;
      if (diff > kAttributionWindowMs) continue;
      // The strict comparison lets the earlier meeting in the input win a tie; a distance of
      // exactly 60,000 ms still passes the test above.
      if (!best || diff < best_diff) {
        best = &m;
        best_diff = diff;
      }
    }
    if (best) {
      f.meeting_id = best->id;
      f.meeting_title = best->title;
    }
    out.push_back(std::move(f));
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.modified_ms > b.modified_ms; });
  return out;
}

Status delete_one(const std::filesystem::path& folder, std::string_view id) {
  // Both checks come before the id is joined to the folder, so a rejected id never becomes a path
  // that unlink could act on.
  if (!fs::is_plain_file_name(id) || !is_recording_file(id))
    return make_error("not a recognized recording id: {}", id);
  const auto path = folder / std::string(id);
  if (protected_paths(folder).count(path.string()))
    return Error("still needed for crash recovery or an in-progress recording");
  // ENOENT counts as done, so repeating a deletion or racing with the sweep gives no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(std::strerror(errno));
  return ok();
}

std::vector<RecordingDeleteFailure> delete_recordings(const std::filesystem::path& folder,
                                                      const std::vector<std::string>& ids) {
  std::vector<RecordingDeleteFailure> out;
  for (const auto& id : ids) {
    // Each id reads the manifests afresh through delete_one, and a failure doesn't stop the ids
    // after it.
    auto r = delete_one(folder, id);
    if (!r.ok()) out.push_back({id, r.error().message()});
  }
  return out;
}

SweepResult sweep_older_than(const std::filesystem::path& folder, int64_t cutoff_ms) {
  SweepResult r;
  const auto keep = protected_paths(folder);
  for_each_entry(folder, [&](const std::filesystem::path& p) {
    if (keep.count((folder / p.filename()).string())) return;
    if (!is_recording_file(p.filename().string())) return;
    auto meta = metadata(p);
    // A track modified exactly at the cutoff stays. The size was read beforehand because it is
    // gone after the unlink.
    if (!meta || meta->modified_ms >= cutoff_ms) return;
    // A track that can't be removed is left out of the totals and stays in the folder for a later
    // sweep to try.
    if (::unlink(p.c_str()) != 0) return;
    r.removed += 1;
    r.bytes += meta->size;
  });
  return r;
}

int64_t retention_days(const std::optional<Json>& value) {
  if (!value) return 0;
  // Unsigned values come first so that one above the int64 maximum becomes 0 here instead of being
  // read as a signed number below.
  if (value->is_number_unsigned()) {
    uint64_t v = value->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(v);
  }
  if (value->is_number_integer()) {
    int64_t v = value->get<int64_t>();
    return v < 0 ? 0 : v;
  }
  return 0;
}

SweepResult retention_cycle(const std::filesystem::path& folder, Clock& clock) {
  // The setting is read on each cycle, so a changed retention applies from the next sweep without
  // a restart. 30 days, for example, make a span of 2,592,000,000 ms.
  const int64_t days = retention_days(settings::read(kRetentionKey));
  if (days <= 0) return {};
  int64_t span = 0, cutoff = 0;
  // A retention reaching before the epoch keeps everything.
  if (__builtin_mul_overflow(days, int64_t{86'400'000}, &span) ||
      __builtin_sub_overflow(clock.wall_ms(), span, &cutoff) || cutoff <= 0)
    return {};
  auto r = sweep_older_than(folder, cutoff);
  if (r.removed > 0)
    log("[recordings] ", "retention sweep: removed {} file(s), freed {} byte(s) (older than {}d)",
        r.removed, r.bytes, days);
  return r;
}

void retention_sweep(const std::filesystem::path& folder, Clock& clock, StopFlag& stop) {
  // A true result from sleep_for ends the sweep, here before the first pass and below between
  // passes.
  if (clock.sleep_for(kFirstSweepDelayMs, &stop)) return;
  for (;;) {
    (void)retention_cycle(folder, clock);
    if (clock.sleep_for(kSweepIntervalMs, &stop)) return;
  }
}

Status check_track(const std::filesystem::path& recordings_dir, const std::string& raw, std::string_view use) {
  const std::filesystem::path p(raw);
  const std::string name = p.filename().string();
  auto refuse = [&] {
    return make_error("refusing to {} {}: not a track in the recordings folder", use, text::debug_quote(raw));
  };
  if (raw.empty() || !recordings::is_recording_file(name)) return refuse();
  // The length must be 44: a prefix of 4, a UUID of 36 and ".wav" of 4. Checking it first also
  // keeps the substr in range.
  if (name.size() != 4 + 36 + 4 || !random::is_uuid(std::string_view(name).substr(4, 36))) return refuse();
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(recordings_dir, ec);
  if (ec) return refuse();
  // Resolves the parent folder, not the track itself, so that a link in the last component stays
  // visible to the check below. A bare file name has an empty parent and is taken relative to the
  // working directory.
  auto parent = std::filesystem::weakly_canonical(p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path(), ec);
  if (ec || parent != folder) return refuse();
  // symlink_status doesn't follow links, so a link to a regular file is refused too, as is a
  // missing file.
  auto st = std::filesystem::symlink_status(p, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return refuse();
  return ok();
}


}  // namespace tq::recordings
