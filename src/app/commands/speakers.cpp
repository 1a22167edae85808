// The speakers family. Enrolment jobs that read audio run on the blocking pool with the
// diarizer held; the database is held across each command's store work, and confirming a
// name nests the last-voiceprints slot inside it only to copy one cluster.
#include "app/commands/speakers.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include "app/commands.hpp"
#include "app/commands/models.hpp"
#include "app/lib.hpp"
#include "audio/transcriber.hpp"
#include "awareness/meeting_watcher_types.hpp"
#include "core/speaker_mapping_types.hpp"
#include "notes/receipts.hpp"
#include "speakers/fusion.hpp"
#include "speakers/speaker_match.hpp"
#include "speakers/speaker_resolve.hpp"
#include "tracks/transcriber_wav.hpp"
#include "tracks/wav_writer.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tq::commands {

namespace stdfs = std::filesystem;

namespace {

// Text that starts with this prefix is handled as a cluster label, other text as a person's name.
// The match is case-sensitive and includes the trailing space, so "Speaker 2" counts and
// "Speakerphone" does not. apply_speaker_confirmation and rename_confirmed_speaker both branch on
// it.
constexpr std::string_view kLabelPrefix = "Speaker ";
constexpr const char* kReserved = "names starting with \"__\" are reserved";

// substr cuts its count to what is there, so a string shorter than the prefix compares unequal and
// nothing is read past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// Rows with such names are kept out of profile listings, matching and confirmed-name renames, and
// checked_name refuses them as user input.
bool internal_name(std::string_view n) { return starts_with(n, "__"); }

// An escaped exception is the job's failure (it died), reported as its text.
template <typename F>
auto blocking(app::Runtime& rt, F f) -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // A job that itself returns a Result comes back as a Result inside a Result: the outer error
  // means the job threw, the inner one is the job's own failure. Callers have to unwrap both, as
  // enroll_owner_voice does.
  return rt.block_on([f = std::move(f)]() mutable -> Result<R> {
    try {
      return f();
    } catch (const std::exception& e) {
      return make_error("{}", e.what());
    }
  });
}

// Unix seconds to ms; a start no clock can show saturates instead of wrapping.
int64_t secs_to_ms(int64_t secs) {
  int64_t ms = 0;
  // The builtin returns true on overflow, and the sign of the input then picks the end to saturate
  // at. 1,700,000,000 s gives 1,700,000,000,000 ms, while anything beyond roughly 9.2e15 s lands
  // on a limit.
  if (__builtin_mul_overflow(secs, int64_t{1000}, &ms))
    return secs < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return ms;
}

// Saturating a - b. Subtracting a negative number can overflow only upwards and subtracting a
// positive one only downwards, so the sign of b names the limit: INT64_MAX - (-1) stays INT64_MAX,
// and INT64_MIN - 1 stays INT64_MIN.
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Trims before both checks, so a name of blanks counts as empty and "  __x" is still refused as
// reserved. Callers must go on with the returned name, not the raw one.
Result<std::string> checked_name(std::string_view raw) {
  std::string name(text::trim(raw));
  if (name.empty()) return Error("name must not be empty");
  if (internal_name(name)) return Error(kReserved);
  return name;
}

// Builds a row from one cluster as if seen in a single meeting, with both timestamps equal. A
// caller that replaces an existing profile must afterwards put back created_at and raise
// meeting_count itself. The tag records which embedder made the vector, so that vectors of another
// embedder can be told apart later.
db::SpeakerProfile new_profile(std::string id, std::string name, const diarizer::ClusterVoiceprint& c, int64_t now) {
  db::SpeakerProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.embedding = c.embedding;
  p.embedder_tag = diarizer::kEmbedderTag;
  p.segment_count = static_cast<int64_t>(c.windows);
  p.meeting_count = 1;
  p.created_at = p.updated_at = now;
  return p;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------

Json OwnerVoiceStatus::to_json() const {
  Json j = Json::object();
  j["enrolled"] = enrolled;
  j["meeting_count"] = meeting_count;
  // An absent time is written as an explicit null, so the key is present whether or not an owner
  // voice is enrolled.
  j["updated_at"] = updated_at ? Json(*updated_at) : Json(nullptr);
  return j;
}

// Takes the length of the embedding and leaves the vector behind, so listings and command results
// built from this record do not carry voiceprint data.
SpeakerProfileInfo SpeakerProfileInfo::from(const db::SpeakerProfile& p) {
  return {p.id, p.name, p.embedding.size(), p.segment_count, p.meeting_count, p.created_at, p.updated_at};
}

Json SpeakerProfileInfo::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["dims"] = dims;
  j["segment_count"] = segment_count;
  j["meeting_count"] = meeting_count;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  return j;
}

Json ConfirmSpeakerResult::to_json() const {
  Json j = Json::object();
  j["enrolled"] = enrolled;
  // Null when a name was applied without creating or updating a profile.
  j["profile"] = profile ? profile->to_json() : Json(nullptr);
  return j;
}

// ---- helpers ---------------------------------------------------------------------------

bool ascii_ieq(std::string_view a, std::string_view b) {
  // Comparing lengths first is what lets the loop index b by a's size. Only A to Z are folded:
  // "ANNA" equals "anna", but bytes outside ASCII must match exactly, so "É" and "é" differ.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto f = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (f(a[i]) != f(b[i])) return false;
  }
  return true;
}

// Takes the list by value so that the matching row can be moved out, not copied. The name is
// compared exactly, and the first match wins.
std::optional<db::SpeakerProfile> owner_profile(std::vector<db::SpeakerProfile> profiles) {
  for (auto& p : profiles)
    if (p.name == speaker_match::kOwnerName) return std::move(p);
  return std::nullopt;
}

OwnerVoiceStatus owner_status_from(const std::optional<db::SpeakerProfile>& p, std::string_view tag) {
  // A profile counts as enrolled only if it was made by the current embedder and has a vector. A
  // row with another tag is reported just like no row: not enrolled, zero meetings, no time.
  if (p && p->embedder_tag == tag && !p->embedding.empty()) return {true, p->meeting_count, p->updated_at};
  return {false, 0, std::nullopt};
}

Result<diarizer::Diarization> owner_gate_mic_check(const stdfs::path& wav,
                                                   const app::AsyncSlot<diarizer::Diarizer>& slot) {
  // Loudness is measured before the diarizer is locked, so a clip with too little speech is turned
  // down without waiting for a running diarization.
  auto samples = transcriber::read_wav_as_f32(wav);
  if (!samples.ok()) return Error(samples.error().message());
  const int64_t voiced = transcriber::voiced_ms(*samples, kOwnerGateDbfs);
  // Sample counts are turned into seconds at 16 kHz: 160,000 samples are logged as 10.0s.
  log("[owner-gate] ", "mic check captured {:.1f}s ({:.1f}s voiced)", static_cast<double>(samples->size()) / 16000.0,
      static_cast<double>(voiced) / 1000.0);
  if (voiced < kOwnerGateMinVoicedMs)
    return make_error(
        "We heard only {:.1f}s of clear speech (need {:.0f}s). Move closer to the mic and read the sentence out loud, "
        "then try again.",
        static_cast<double>(voiced) / 1000.0, static_cast<double>(kOwnerGateMinVoicedMs) / 1000.0);
  // Held until the function returns, so the paths checked next are still those in place when the
  // diarization runs. enroll_owner_voice checks them too, but lets go of the lock before it
  // records, so that earlier answer may be out of date here.
  auto d = slot.lock();
  if (!d->segmentation_path() || !d->embedding_path())
    return Error("Speaker models aren't ready yet. Try again in a moment.");
  auto r = d->diarize_with_voiceprints_cached(wav, {}, {}, {}, nullptr, std::nullopt);
  if (!r.ok()) return Error(r.error().message());
  return r;
}

// Makes the readable tail of a profile id. It walks code points, not bytes, so a multi-byte letter
// becomes one underscore: "Zoë O'Neil" gives "zo__o_neil".
std::string name_slug(std::string_view name) {
  std::string out;
  for (char32_t c : text::decode_utf8(name)) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
    else out.push_back('_');
  }
  // Underscores are stripped from both ends before the cut to 24 characters: "--Al--" becomes
  // "__al__" and then "al". A name without any ASCII letter or digit gives an empty slug, and the
  // id then rests on its timestamp.
  const size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) return "";
  const size_t b = out.find_last_not_of('_');
  return out.substr(a, std::min<size_t>(b - a + 1, 24));
}

Result<std::optional<db::StoredSuggestion>> find_auto_row(db::Db& db, std::string_view meeting_id,
                                                          std::string_view key) {
  // The key may be a cluster label or a name, because an auto-applied name can already stand in
  // the transcript in place of the label. Labels must match exactly, names ignore ASCII case. A
  // successful but empty result means that no such row exists; an error means the read failed.
  auto rows = db.speaker_suggestions_for(meeting_id);
  if (!rows.ok()) return Error(rows.error().message());
  for (auto& r : *rows)
    if (r.auto_applied && (r.speaker == key || ascii_ieq(r.name, key))) return std::optional(std::move(r));
  return std::optional<db::StoredSuggestion>();
}

std::optional<db::SpeakerProfile> find_profile_by_name(const std::vector<db::SpeakerProfile>& profiles,
                                                       std::string_view name) {
  // Returns a copy, so the result does not depend on the list staying alive. Reserved rows are not
  // filtered out here; the commands below pass their names through checked_name first.
  for (const auto& p : profiles)
    if (ascii_ieq(p.name, name)) return p;
  return std::nullopt;
}

std::vector<SpeakerProfileInfo> collect_profile_infos(const std::vector<db::SpeakerProfile>& profiles) {
  std::vector<SpeakerProfileInfo> out;
  for (const auto& p : profiles)
    if (!internal_name(p.name)) out.push_back(SpeakerProfileInfo::from(p));
  return out;
}

// ---- enrolment -------------------------------------------------------------------------

void spawn_owner_voiceprint_enroll(app::App& app, app::AppState& state, const std::optional<std::string>& mic_path,
                                   const std::vector<transcriber::Segment>& segments) {
  // Without a mic track there is no audio to take the owner's voice from, so nothing is started.
  if (!mic_path) return;
  MsRanges ranges = transcriber::owner_enroll_clean_ranges(segments);
  int64_t clean = 0;
  // An inverted range adds zero instead of lowering the total: {1000, 4000} and {9000, 8000} sum
  // to 3000 ms. The saturating subtraction keeps extreme timestamps from overflowing before the
  // clamp.
  for (const auto& [a, b] : ranges) clean += std::max<int64_t>(sat_sub(b, a), 0);
  if (clean < kOwnerEnrollMinCleanMs) {
    log("[voiceprint] ", "owner enroll skipped (clean mic speech {:.1f}s < {:.0f}s)", static_cast<double>(clean) / 1000.0,
        static_cast<double>(kOwnerEnrollMinCleanMs) / 1000.0);
    return;
  }
  // The range count has to be logged here, because the vector is moved into the task just below.
  log("[voiceprint] ", "owner enroll from {:.1f}s of clean mic speech ({} range(s))", static_cast<double>(clean) / 1000.0,
      ranges.size());
  // The task runs on after this call returns, so it captures the path, ranges and slot handles by
  // value. The runtime is held by pointer and has to outlive the task.
  app::Runtime* rt = &app.runtime();
  app.runtime().spawn([rt, mic = stdfs::path(*mic_path), ranges = std::move(ranges), diarizer = state.diarizer,
                       db = state.db] { owner_enroll_task(*rt, mic, ranges, diarizer, db); });
}

void owner_enroll_task(app::Runtime& runtime, const stdfs::path& mic, const MsRanges& ranges,
                       const app::AsyncSlot<diarizer::Diarizer>& diarizer, const app::AsyncSlot<db::Db>& db) {
  // The work is split so that the two locks are not held together: owner_enroll_embed holds the
  // diarizer and gives it back when it returns, and owner_enroll_store then takes the database.
  auto job = blocking(runtime, [mic, ranges, diarizer] { return owner_enroll_embed(mic, ranges, diarizer); });
  // This branch covers a job that threw. An ordinary failure sits in the inner Result and is
  // logged by owner_enroll_store.
  if (!job.ok()) {
    log("[voiceprint] ", "owner enrollment join error: {}", job.error().message());
    return;
  }
  owner_enroll_store(*job, db, now_ms());
}

void owner_enroll_store(const Result<diarizer::Diarization>& embedded, const app::AsyncSlot<db::Db>& db,
                        int64_t now) {
  // Nobody waits for this background step, so each failure here is logged and ends the enrolment
  // without being passed on.
  if (!embedded.ok()) {
    log("[voiceprint] ", "owner enrollment skipped: {}", embedded.error().message());
    return;
  }
  const auto& clusters = embedded->voiceprints;
  if (clusters.empty()) {
    log("[voiceprint] ", "owner enrollment skipped: no speech on the mic track");
    return;
  }
  // Picks the cluster with the most embedding windows, taken to be the owner on their own mic. The
  // >= lets a later cluster win a tie: window counts of 5, 9 and 9 select the third.
  const diarizer::ClusterVoiceprint* best = &clusters.front();
  for (const auto& c : clusters)
    if (c.windows >= best->windows) best = &c;
  // A single window is too little evidence to change the stored owner voice, so at least two are
  // required.
  if (best->embedding.empty() || best->windows < 2) {
    log("[voiceprint] ", "owner enrollment skipped: too little mic speech ({} embedding window(s))", best->windows);
    return;
  }
  // Stays locked from the listing to the upsert, so no other holder of the database can change the
  // owner row between reading, merging and writing it.
  auto g = db.lock();
  auto listed = g->list_speaker_profiles();
  auto existing = owner_profile(listed.ok() ? std::move(listed).value() : std::vector<db::SpeakerProfile>{});
  auto merged = speaker_match::merge_owner_voiceprint(existing, best->embedding, best->windows, diarizer::kEmbedderTag, now);
  if (Status st = g->upsert_speaker_profile(merged); !st.ok()) {
    log("[voiceprint] ", "owner enrollment save failed: {}", st.error().message());
    return;
  }
  log("[voiceprint] ", "owner {} (meetings={})", merged.meeting_count == 1 ? "enrolled" : "updated", merged.meeting_count);
}

std::vector<float> cut_ranges(const std::vector<float>& samples, const MsRanges& ranges) {
  const uint64_t n = samples.size();
  // Turns milliseconds into a sample index at 16 samples per ms. Negative times map to the first
  // sample.
  auto index = [n](int64_t ms) -> uint64_t {
    if (ms <= 0) return 0;
    const auto u = static_cast<uint64_t>(ms);
    // Comparing with n / 16 before multiplying means that u * 16 cannot overflow. With 48,000
    // samples, 3000 ms gives index 48,000 and 3001 ms is cut to the same end.
    if (u > n / 16) return n;  // past the end, or too large to compute
    return u * 16;
  };
  std::vector<float> out;
  for (const auto& [a, b] : ranges) {
    const uint64_t s = index(a), e = index(b);
    // Drops empty and inverted ranges as well as those wholly past the end, where both indexes are
    // n. The rest are joined in the order given: {1000, 2500} copies samples 16,000 up to 40,000.
    // Overlapping ranges would put the shared audio in twice.
    if (e <= s) continue;
    out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(s), samples.begin() + static_cast<std::ptrdiff_t>(e));
  }
  return out;
}

std::vector<int16_t> to_i16(const std::vector<float>& samples) {
  std::vector<int16_t> out;
  out.reserve(samples.size());
  for (float x : samples) {
    // Clamping the float first keeps the later cast within integer range. The cast cuts toward
    // zero, so 0.5 becomes 16383, and full scale is symmetric: -1.0 becomes -32767.
    const float c = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    out.push_back(static_cast<int16_t>(std::clamp(static_cast<int32_t>(c), -32768, 32767)));
  }
  return out;
}

Result<diarizer::Diarization> owner_enroll_embed(const stdfs::path& mic, const MsRanges& ranges,
                                                 const app::AsyncSlot<diarizer::Diarizer>& slot) {
  // Locked before any audio is read and held through the run, so the work of cutting the clip is
  // not done when the models are missing.
  auto d = slot.lock();
  if (!d->segmentation_path() || !d->embedding_path()) return Error("diarizer not ready");
  // The diarizer reads from a file, so the clean ranges are first written out as a clip of their
  // own. Doing this in a lambda gives its failures a single exit, where the "clean-slice wav"
  // prefix is added.
  auto clip = [&]() -> Result<TempWav> {
    auto samples = transcriber::read_wav_as_f32(mic);
    if (!samples.ok()) return Error(samples.error().message());
    std::vector<float> picked = cut_ranges(*samples, ranges);
    // The caller checked the length of the ranges but not whether the recording reaches that far.
    // Ranges that lie past its end leave nothing to embed.
    if (picked.empty()) return Error("clean ranges fall outside the recorded mic audio");
    // The process id and the clock's nanoseconds in the file name keep clips of parallel runs
    // apart. A clock set before the epoch counts as 0, so that no minus sign gets into the name.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    TempWav guard(mic.parent_path() / fmt::format("owner-enroll-{}-{}.tmp.wav", ::getpid(), ns));
    const auto pcm = to_i16(picked);
    // The header's 16000 has to agree with the 16 samples per ms used by cut_ranges; otherwise the
    // clip would play at the wrong speed and the voiceprint would be distorted.
    TQ_TRY(fs::write_file_atomic(guard.path(), wav_writer::encode_wav({16000, 1}, pcm)));
    return guard;
  }();
  if (!clip.ok()) return make_error("clean-slice wav: {}", clip.error().message());
  // clip must stay alive across this call, as the diarizer reads from its path. Times in the
  // result refer to the joined clip, not to the meeting; owner_enroll_store uses just the
  // voiceprints.
  auto r = d->diarize_with_voiceprints_cached(clip->path(), {}, {}, {}, nullptr, std::nullopt);
  if (!r.ok()) return Error(r.error().message());
  return r;
}

Result<SpeakerProfileInfo> enroll_profile_with_voiceprint(db::Db& db, const diarizer::ClusterVoiceprint& cluster,
                                                          std::string_view name, int64_t now) {
  auto profiles = db.list_speaker_profiles();
  if (!profiles.ok()) return Error(profiles.error().message());
  db::SpeakerProfile p;
  // A known name keeps its id and creation time, and its meeting count goes up by one, for example
  // from 3 to 4. The embedding, window count and spelling of the name are replaced by the new
  // ones, not averaged with the old.
  if (auto existing = find_profile_by_name(*profiles, name)) {
    p = new_profile(existing->id, std::string(name), cluster, now);
    p.meeting_count = existing->meeting_count + 1;
    p.created_at = existing->created_at;
  } else {
    // The id joins the time and the slug: enrolling "Anna" at 1700000000000 gives
    // "sp_1700000000000_anna".
    p = new_profile(fmt::format("sp_{}_{}", now, name_slug(name)), std::string(name), cluster, now);
  }
  if (Status st = db.upsert_speaker_profile(p); !st.ok()) return Error(st.error().message());
  return SpeakerProfileInfo::from(p);
}

void auto_enroll_vlm_bindings(db::Db& db, std::vector<speaker_id::SpeakerSuggestion>& suggestions,
                              const std::vector<diarizer::ClusterVoiceprint>& clusters, int64_t now) {
  std::vector<std::string> names;
  if (auto listed = db.list_speaker_profiles(); listed.ok())
    for (auto& p : *listed) names.push_back(std::move(p.name));
  for (auto& s : suggestions) {
    // Only names that were applied without asking are candidates. Those whose source is a
    // voiceprint are left out, since they need no new profile.
    if (!s.auto_applied || s.source == speaker_id::SuggestionSource::Voiceprint) continue;
    // Nobody has confirmed this name yet, so it must not overwrite the voice of an existing
    // profile. enroll_profile_with_voiceprint, which serves names given by the user, does replace
    // it.
    if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return ascii_ieq(n, s.name); })) {
      log("[autobind] ", "no auto-enroll for {} (profile with that name exists; never merging)", s.name);
      continue;
    }
    // The cluster label must match exactly, and an entry without a vector is passed over because
    // it could not serve for matching.
    auto c = std::find_if(clusters.begin(), clusters.end(), [&](const diarizer::ClusterVoiceprint& v) {
      return v.speaker == s.speaker && !v.embedding.empty();
    });
    if (c == clusters.end()) {
      log("[autobind] ", "no auto-enroll for {} -> {} (no cached voiceprint)", s.speaker, s.name);
      continue;
    }
    auto p = new_profile(fmt::format("sp_auto_{}_{}", now, name_slug(s.name)), s.name, *c, now);
    if (Status st = db.upsert_speaker_profile(p); !st.ok()) {
      log("[autobind] ", "auto-enroll FAILED for {}: {} (name applied without a profile)", s.name, st.error().message());
      continue;
    }
    log("[autobind] ", "auto-enrolled NEW profile {} for {} (never merged; a user rename repairs it)", p.id, s.name);
    // Set only after the save succeeded, so the id refers to a row that was written.
    // repair_auto_enrollment later uses it to rename or delete this profile if the user corrects
    // the name.
    s.profile_id = p.id;
  }
}

// ---- confirmation ----------------------------------------------------------------------

Status apply_speaker_confirmation(db::Db& db, std::string_view meeting_id, std::string_view speaker,
                                  std::string_view name, const std::optional<db::StoredSuggestion>& prior) {
  // The steps run in a fixed order: text first, then the confirmation, then removal of the
  // suggestion. An error stops the sequence, so the suggestion is still there if an earlier write
  // failed. The caller must hold the database throughout.
  auto got = db.get(meeting_id);
  if (!got.ok()) return Error(got.error().message());
  // The outer result reports a failed read, while the empty inner value means that the meeting
  // does not exist.
  if (!*got) return make_error("meeting {} not found", meeting_id);
  db::Meeting m = std::move(**got);

  std::vector<fusion::SpeakerMapping> mappings{{std::string(speaker), std::string(name), "user-confirmed", 1.0f}};
  // An auto-applied name may already have replaced the label in the text, so both have to lead to
  // the final name. Correcting "Anna" to "Hanna" for "Speaker 2" maps "Speaker 2" to "Hanna" and
  // "Anna" to "Hanna". If the names differ only in ASCII case, the second mapping is left out.
  if (prior && !ascii_ieq(prior->name, name))
    mappings.push_back({prior->name, std::string(name), "user-confirmed (overrides auto-name)", 1.0f});
  std::string transcript = fusion::relabel_transcript(m.transcript, mappings);
  std::string raw = fusion::relabel_notes(m.raw_notes, mappings);
  std::string enhanced = fusion::relabel_notes(m.enhanced_notes, mappings);
  // The meeting is written back only if relabelling changed some text, so confirming a name that
  // is already in place does not rewrite it.
  if (transcript != m.transcript || raw != m.raw_notes || enhanced != m.enhanced_notes) {
    m.transcript = std::move(transcript);
    m.raw_notes = std::move(raw);
    m.enhanced_notes = std::move(enhanced);
    if (Status st = db.upsert(m); !st.ok()) return Error(st.error().message());
  }

  // The confirmation should be stored under the cluster label, even when the user clicked a name.
  // With a prior row linking "Speaker 2" to "Anna", a call for "Anna" is stored under "Speaker 2".
  // Without a prior row, the text passed in is itself the key.
  const std::string label = prior && !starts_with(speaker, kLabelPrefix) ? prior->speaker : std::string(speaker);
  if (Status st = db.set_speaker_confirmation({std::string(meeting_id), label, std::string(name), now_secs()}); !st.ok())
    return Error(st.error().message());
  if (Status st = db.delete_speaker_suggestion(meeting_id, label); !st.ok()) return Error(st.error().message());
  // When the call came in under a name, a suggestion may also be stored under that text, so it is
  // cleared too.
  if (label != speaker)
    if (Status st = db.delete_speaker_suggestion(meeting_id, speaker); !st.ok()) return Error(st.error().message());
  return ok();
}

Status rename_confirmed_speaker(db::Db& db, std::string_view meeting_id, std::string_view old_label,
                                std::string_view new_name) {
  // A cluster label is not a person's name, so there is no profile to carry over. The rest runs
  // just when one name is corrected to another, such as "Anna" to "Hanna".
  if (starts_with(old_label, kLabelPrefix) || ascii_ieq(old_label, new_name)) return ok();
  auto profiles = db.list_speaker_profiles();
  if (!profiles.ok()) return Error(profiles.error().message());
  auto found = std::find_if(profiles->begin(), profiles->end(), [&](const db::SpeakerProfile& p) {
    return !internal_name(p.name) && ascii_ieq(p.name, old_label);
  });
  if (found != profiles->end()) {
    // Checks whether a different profile already has the new name. If so, renaming would leave two
    // profiles with one name, so the old one is deleted and the existing one is kept.
    const bool taken = std::any_of(profiles->begin(), profiles->end(), [&](const db::SpeakerProfile& p) {
      return p.id != found->id && ascii_ieq(p.name, new_name);
    });
    if (taken) {
      if (Status st = db.delete_speaker_profile(found->id); !st.ok()) return Error(st.error().message());
      log("[rename] ", "deleted profile {} ({}) — profile {} already exists", found->id, old_label, new_name);
    } else {
      auto renamed = db.rename_speaker_profile(found->id, new_name, now_ms());
      if (!renamed.ok()) return Error(renamed.error().message());
      log("[rename] ", "profile {}: {} -> {} (renamed={})", found->id, old_label, new_name, *renamed);
    }
  }
  auto confirmations = db.speaker_confirmations_for(meeting_id);
  if (!confirmations.ok()) return Error(confirmations.error().message());
  for (const auto& c : *confirmations) {
    if (!ascii_ieq(c.name, old_label)) continue;
    // Keeps the cluster label and the original time, and changes just the name. The row that
    // apply_speaker_confirmation has just written already holds the new name, so it does not match
    // the old one and is left alone.
    if (Status st = db.set_speaker_confirmation({std::string(meeting_id), c.speaker, std::string(new_name), c.created_at});
        !st.ok())
      return Error(st.error().message());
  }
  return ok();
}

Result<std::optional<std::string>> repair_auto_enrollment(db::Db& db, const std::optional<db::StoredSuggestion>& prior,
                                                          std::string_view name) {
  using None = std::optional<std::string>;
  // An id is returned only if the auto-enrolled profile was renamed to the chosen name. An empty
  // result tells confirm_speaker_name to go on with normal enrolment.
  if (!prior || !prior->profile_id) return None();
  // The user accepted the automatic name, so there is nothing to repair.
  if (ascii_ieq(prior->name, name)) return None();
  const std::string& id = *prior->profile_id;
  auto profiles = db.list_speaker_profiles();
  if (!profiles.ok()) return Error(profiles.error().message());
  // If the chosen name belongs to another profile, the automatic one was a wrong guess and is
  // deleted. The empty result then lets the caller enrol the voice into the profile the user
  // picked.
  const bool picked = std::any_of(profiles->begin(), profiles->end(),
                                  [&](const db::SpeakerProfile& p) { return p.id != id && ascii_ieq(p.name, name); });
  if (picked) {
    if (Status st = db.delete_speaker_profile(id); !st.ok()) return Error(st.error().message());
    log("[confirm] ", "deleted auto-enrolled profile {} ({}) — user picked existing profile {}", id, prior->name, name);
    return None();
  }
  auto renamed = db.rename_speaker_profile(id, name, now_ms());
  if (!renamed.ok()) return Error(renamed.error().message());
  log("[confirm] ", "renamed auto-enrolled profile {}: {} -> {} (renamed={})", id, prior->name, name, *renamed);
  // If the rename reports no change, the id is withheld, and the caller enrols from the cached
  // voiceprint instead of relying on this profile.
  return *renamed ? None(id) : None();
}

bool name_confirmed_elsewhere(const std::vector<db::SpeakerConfirmation>& confirmations, std::string_view name,
                              std::string_view speaker) {
  // Confirming the same cluster again is no conflict. With "Speaker 1" confirmed as Anna, giving
  // Anna to "Speaker 2" returns true and giving it to "Speaker 1" once more returns false.
  return std::any_of(confirmations.begin(), confirmations.end(), [&](const db::SpeakerConfirmation& c) {
    return ascii_ieq(c.name, name) && !ascii_ieq(c.speaker, speaker);
  });
}

std::vector<std::pair<int64_t, int64_t>> brief_attendance_windows(const std::vector<db::AttendanceEntry>& rows,
                                                                  int64_t started_at_secs) {
  const int64_t start = secs_to_ms(started_at_secs);
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& r : rows) {
    // A window without an end has no known length, so it cannot be judged brief.
    if (!r.left_ms) continue;
    // A stay of exactly kBriefStayMs is still kept; only longer ones are dropped.
    if (sat_sub(*r.left_ms, r.joined_ms) > kBriefStayMs) continue;
    // Times are made relative to the start of the meeting. With a start of 1,000 s, a stay from
    // 1,060,000 to 1,090,000 ms becomes {60000, 90000}, provided it is within the limit. Joining
    // before the start gives a negative offset.
    out.emplace_back(sat_sub(r.joined_ms, start), sat_sub(*r.left_ms, start));
  }
  return out;
}

// ---- invitees --------------------------------------------------------------------------

std::optional<std::vector<std::string>> invitee_snapshot(app::App& app, app::AppState& state,
                                                         const std::string& meeting_id,
                                                         const std::optional<std::string>& event_id) {
  // Failures on the way to the names are logged and give an empty result, because callers treat
  // invitees as an extra and carry on without them.
  if (!event_id) return std::nullopt;
  auto provider = google_provider(app);
  if (!provider.ok()) {
    log("[resolve] ", "invitee snapshot skipped, no calendar provider: {}", provider.error().message());
    return std::nullopt;
  }
  // The calendar stays held across the request and the store, so two snapshots of one
  // meeting never interleave; the request's own time limits bound the hold.
  auto cal = state.calendar.lock();
  // The user's own addresses, in lower case, so that they can be recognised among the attendees
  // even where the is_self flag is not set.
  std::vector<std::string> own;
  for (const auto& a : cal->accounts()) own.push_back(text::ascii_lower(a.email));
  auto event = cal->fetch_event(*provider, *event_id);
  if (!event.ok()) {
    log("[resolve] ", "invitee snapshot failed for {}: {}", *event_id, event.error().message());
    return std::nullopt;
  }
  if (!*event) {
    log("[resolve] ", "invitee snapshot skipped, event {} not found", *event_id);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& a : (*event)->attendees) {
    if (a.is_self) continue;
    if (a.email && std::find(own.begin(), own.end(), text::ascii_lower(*a.email)) != own.end()) continue;
    // People who declined are left out, while those who have not answered stay in. Attendees
    // without a usable name are dropped as well, since the result is a list of names.
    if (a.response_status && *a.response_status == "declined") continue;
    if (!a.name) continue;
    std::string n(text::trim(*a.name));
    if (!n.empty()) names.push_back(std::move(n));
  }
  const int64_t now = now_secs();
  std::vector<db::RosterEntry> rows;
  // The ordinal is the position in the filtered list. meeting_invitee_names sorts by it to give
  // the names back in the order of the invite.
  for (size_t i = 0; i < names.size(); ++i) rows.push_back({meeting_id, static_cast<int64_t>(i), names[i], now});
  {
    // The database is locked here while the calendar is still held, so callers must have released
    // it before calling; both callers below end their database block first. A failed save is
    // logged and the names are still returned.
    auto db = state.db.lock();
    if (Status st = db->set_meeting_invitees(meeting_id, rows); !st.ok())
      log("[resolve] ", "persisting invitee snapshot failed: {}", st.error().message());
  }
  log("[resolve] ", "invitee snapshot for {}: {} name(s) from the linked invite", meeting_id, names.size());
  return names;
}

// ---- commands --------------------------------------------------------------------------

namespace {

Json infos_json(const std::vector<SpeakerProfileInfo>& infos) {
  Json out = Json::array();
  for (const auto& i : infos) out.push_back(i.to_json());
  return out;
}

Result<Json> enroll_speaker_profile(app::AppState& st, const std::string& speaker, const std::string& raw_name) {
  TQ_TRY_ASSIGN(std::string name, checked_name(raw_name));
  std::optional<diarizer::ClusterVoiceprint> cluster;
  {
    // The cluster is copied and this lock released before the database is taken.
    // confirm_speaker_name takes this slot while holding the database, so holding both here in the
    // opposite order could deadlock the two commands.
    auto vp = st.last_voiceprints.lock();
    for (const auto& c : *vp)
      if (c.speaker == speaker) {
        cluster = c;
        break;
      }
  }
  if (!cluster) return make_error("no cached voiceprint for {}; diarize a recording first", speaker);
  if (cluster->embedding.empty()) return make_error("voiceprint for {} is empty", speaker);
  auto db = st.db.lock();
  TQ_TRY_ASSIGN(SpeakerProfileInfo info, enroll_profile_with_voiceprint(*db, *cluster, name, now_ms()));
  return info.to_json();
}

template <typename T>
T copy_of(const app::BlockingSlot<T>& slot) {
  // The temporary lock lasts until the copy has been made, so callers work on a snapshot and do
  // not hold the slot while they process it.
  return *slot.lock();
}

Result<Json> save_speaker_suggestions(app::AppState& st, const std::string& meeting) {
  // Stores four staged sets under the meeting: suggestions, name hints, roster and attendance.
  // Only a failed write of the suggestions fails the command; for the others the loss is logged
  // and the next set is still tried.
  const auto staged = copy_of(st.pending_suggestions);
  const int64_t now = now_secs();
  std::vector<db::StoredSuggestion> rows;
  for (const auto& s : staged)
    rows.push_back({meeting, s.speaker, s.name, static_cast<int64_t>(s.support), now, s.confidence,
                    s.source == speaker_id::SuggestionSource::Voiceprint ? "voiceprint" : "vlm", s.auto_applied,
                    s.profile_id});

  auto db = st.db.lock();
  if (Status w = db->set_speaker_suggestions(meeting, rows); !w.ok()) {
    log("[suggest] ", "DB write FAILED for meeting {}: {} ({} row(s) lost)", meeting, w.error().message(), rows.size());
    return Error(w.error().message());
  }
  log("[suggest] ", "persisted {} suggestion row(s) for meeting {}", rows.size(), meeting);

  std::vector<db::StoredNameHint> hints;
  for (const auto& h : copy_of(st.pending_name_hints))
    hints.push_back({meeting, h.speaker, h.name, std::string(speaker_id::to_string(h.source)),
                     static_cast<int64_t>(h.support), now});
  if (Status w = db->set_speaker_name_hints(meeting, hints); !w.ok())
    log("[suggest] ", "hint DB write FAILED for meeting {}: {} ({} row(s) lost)", meeting, w.error().message(), hints.size());
  else log("[suggest] ", "persisted {} hint row(s) for meeting {}", hints.size(), meeting);

  std::vector<db::RosterEntry> roster;
  for (const auto& n : copy_of(st.pending_roster))
    roster.push_back({meeting, static_cast<int64_t>(roster.size()), n, now});
  if (Status w = db->set_meeting_roster(meeting, roster); !w.ok())
    log("[roster] ", "roster DB write FAILED for meeting {}: {} ({} name(s) lost)", meeting, w.error().message(),
        roster.size());
  else log("[roster] ", "persisted {} roster name(s) for meeting {}", roster.size(), meeting);

  std::vector<roster_tap::AttendanceRow> windows;
  {
    // Only the copy is made under this lock; converting and writing the rows happens after it is
    // released.
    auto rs = st.roster_state.lock();
    windows = rs->rows;
  }
  std::vector<db::AttendanceEntry> attendance;
  for (const auto& w : windows) {
    db::AttendanceEntry e;
    e.meeting_id = meeting;
    e.ordinal = static_cast<int64_t>(attendance.size());
    e.name = w.name;
    e.app = w.app == meeting_watcher::MeetingApp::MeetChrome ? "meet_chrome" : "teams";
    e.joined_ms = static_cast<int64_t>(w.joined_ms);
    // A person who has not left keeps an unset end, which brief_attendance_windows later
    // recognises and skips.
    if (w.left_ms) e.left_ms = static_cast<int64_t>(*w.left_ms);
    e.created_at = now;
    attendance.push_back(std::move(e));
  }
  if (Status w = db->set_meeting_attendance(meeting, attendance); !w.ok())
    log("[roster-tap] ", "attendance DB write FAILED for meeting {}: {} ({} window(s) lost)", meeting,
        w.error().message(), attendance.size());
  else log("[roster-tap] ", "persisted {} attendance window(s) for meeting {}", attendance.size(), meeting);

  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

Result<Json> save_meeting_segments(app::AppState& st, const std::string& meeting) {
  std::optional<receipts::StagedAudio> staged;
  // If no finalized recording is staged, the empty value is passed on as it is, and
  // persist_meeting_audio deals with that case.
  if (auto last = copy_of(st.last_finalize)) staged = receipts::StagedAudio{last->segments, last->mic_path, last->sys_path};
  TQ_TRY_ASSIGN(int64_t n, receipts::persist_meeting_audio(staged, st.db.shared_ref(), meeting));
  return Json(n);
}

Result<Json> get_speaker_resolve_data(Ctx& c, const std::string& id) {
  app::AppState& st = c.state;
  db::Meeting meeting;
  speaker_resolve::ResolveInputs in;
  std::vector<db::AttendanceEntry> attendance;
  std::vector<db::RosterEntry> invitees;
  {
    // One lock covers these reads, so the meeting and its hints, suggestions, roster and
    // confirmations belong to the same state. It has to end before invitee_snapshot runs, because
    // that function takes the calendar and then the database itself.
    auto db = st.db.lock();
    TQ_TRY_ASSIGN(auto got, db->get(id));
    if (!got) return make_error("meeting {} not found", id);
    meeting = std::move(*got);
    TQ_TRY_ASSIGN(in.stored_hints, db->speaker_name_hints_for(id));
    TQ_TRY_ASSIGN(auto suggestions, db->speaker_suggestions_for(id));
    TQ_TRY_ASSIGN(auto roster, db->meeting_roster_for(id));
    TQ_TRY_ASSIGN(auto confirmations, db->speaker_confirmations_for(id));
    TQ_TRY_ASSIGN(attendance, db->meeting_attendance_for(id));
    TQ_TRY_ASSIGN(invitees, db->meeting_invitees_for(id));
    for (const auto& s : suggestions) in.suggested_names.push_back(s.name);
    for (const auto& r : roster) in.roster_names.push_back(r.name);
    for (const auto& k : confirmations) in.confirmed_names.push_back(k.name);
  }
  for (const auto& i : invitees) in.invitee_names.push_back(i.name);
  // The calendar is asked only if no invitees are stored and the meeting is linked to an event. If
  // that fails, the list stays empty and the rest of the data is still built.
  if (in.invitee_names.empty() && meeting.linked_event_id)
    if (auto names = invitee_snapshot(c.app, st, id, meeting.linked_event_id)) in.invitee_names = std::move(*names);
  in.brief_attendances = brief_attendance_windows(attendance, meeting.started_at);
  in.transcript = meeting.transcript;
  in.meeting_start_ms = secs_to_ms(meeting.started_at);
  in.recordings_dir = recordings_dir();
  // The inputs are moved into the job, which runs on the blocking pool with neither the database
  // nor the calendar held by this command.
  TQ_TRY_ASSIGN(auto entries, blocking(c.app.runtime(), [in = std::move(in)] { return speaker_resolve::build_resolve_data(in); }));
  return speaker_resolve::to_json(entries);
}

Result<Json> confirm_speaker_name(app::AppState& st, const std::string& meeting, const std::string& speaker,
                                  const std::string& raw_name) {
  TQ_TRY_ASSIGN(std::string name, checked_name(raw_name));
  // Held to the end, so lookup, repair, conflict check and relabelling all see the same rows.
  auto db = st.db.lock();
  // Has to be read before apply_speaker_confirmation, which deletes the suggestion row that links
  // the automatic name to its cluster and profile.
  TQ_TRY_ASSIGN(std::optional<db::StoredSuggestion> prior, find_auto_row(*db, meeting, speaker));
  // Runs before enrolment so that a wrongly named automatic profile is renamed. Enrolling first
  // would create a second profile for the same voice.
  TQ_TRY_ASSIGN(std::optional<std::string> repaired, repair_auto_enrollment(*db, prior, name));
  std::optional<diarizer::ClusterVoiceprint> voice;
  {
    auto vp = st.last_voiceprints.lock();
    for (const auto& c : *vp)
      if (!c.embedding.empty() && (c.speaker == speaker || (prior && c.speaker == prior->speaker))) {
        voice = c;
        break;
      }
  }
  TQ_TRY_ASSIGN(auto confirmations, db->speaker_confirmations_for(meeting));
  if (name_confirmed_elsewhere(confirmations, name, speaker)) {
    log("[confirm] ",
        "POISON GUARD: {} is already confirmed for another cluster in meeting {} — applying the label to {} WITHOUT "
        "touching the voiceprint (two clusters in one meeting are different voices)",
        name, meeting, speaker);
    TQ_TRY(apply_speaker_confirmation(*db, meeting, speaker, name, prior));
    // Skipped after a repair, because the profile already has its new name by then.
    if (!repaired) TQ_TRY(rename_confirmed_speaker(*db, meeting, speaker, name));
    return ConfirmSpeakerResult{}.to_json();
  }
  // Stays empty if no profile was touched, and the returned result then reports the speaker as not
  // enrolled.
  std::optional<SpeakerProfileInfo> chosen;
  if (repaired) {
    // The renamed profile already holds the voice stored at auto-enrolment, so it is just read
    // back for the reply and not enrolled again.
    TQ_TRY_ASSIGN(auto profiles, db->list_speaker_profiles());
    for (const auto& p : profiles)
      if (p.id == *repaired) chosen = SpeakerProfileInfo::from(p);
  } else if (!voice) {
    log("[confirm] ", "no cached voiceprint for {}; applying name to meeting {} without enrolling", speaker, meeting);
  } else {
    // Enrolment comes before the text is changed, so if saving the profile fails, the command ends
    // with the transcript and the confirmation as they were.
    TQ_TRY_ASSIGN(chosen, enroll_profile_with_voiceprint(*db, *voice, name, now_ms()));
  }
  TQ_TRY(apply_speaker_confirmation(*db, meeting, speaker, name, prior));
  // Enrolment may have just created a profile under the new name. When one name is corrected to
  // another, rename_confirmed_speaker then finds the name taken and deletes the old profile
  // instead of renaming it.
  if (!repaired) TQ_TRY(rename_confirmed_speaker(*db, meeting, speaker, name));
  log("[confirm] ", "{} -> {} for meeting {} (voiceprint {})", speaker, name, meeting,
      chosen ? "enrolled" : "not cached, skipped");
  return ConfirmSpeakerResult{chosen.has_value(), chosen}.to_json();
}

Result<Json> meeting_invitee_names(Ctx& c, const std::string& id) {
  std::optional<std::string> event;
  std::vector<db::RosterEntry> stored;
  {
    // Released before the calendar is asked, because invitee_snapshot locks the database on its
    // own.
    auto db = c.state.db.lock();
    TQ_TRY_ASSIGN(auto got, db->get(id));
    if (!got) return make_error("meeting {} not found", id);
    event = got->linked_event_id;
    TQ_TRY_ASSIGN(stored, db->meeting_invitees_for(id));
  }
  Json out = Json::array();
  // A stored snapshot wins over the calendar, so later edits to the invite do not change the list,
  // and no request is made.
  if (!stored.empty()) {
    std::stable_sort(stored.begin(), stored.end(), [](const db::RosterEntry& a, const db::RosterEntry& b) {
      // The name decides between equal ordinals, which keeps the order the same from one call to
      // the next.
      return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.name < b.name;
    });
    for (const auto& r : stored) out.push_back(r.name);
    return out;
  }
  // invitee_snapshot also stores what it finds, so a later call can answer from the database. A
  // meeting without a linked event gives an empty array, not an error.
  if (auto names = invitee_snapshot(c.app, c.state, id, event))
    for (const auto& n : *names) out.push_back(n);
  return out;
}

Result<Json> match_speaker_profiles(app::AppState& st) {
  // Copies the clusters and releases the slot at the end of the statement, before the database is
  // taken. This keeps the two locks from being held in the opposite order to confirm_speaker_name.
  std::vector<diarizer::ClusterVoiceprint> clusters = *st.last_voiceprints.lock();
  Json out = Json::array();
  if (clusters.empty()) return out;
  std::vector<db::SpeakerProfile> profiles;
  {
    auto db = st.db.lock();
    TQ_TRY_ASSIGN(profiles, db->list_speaker_profiles());
  }
  // Reserved profiles are removed before matching, so that they cannot be offered as the name of a
  // speaker.
  std::erase_if(profiles, [](const db::SpeakerProfile& p) { return internal_name(p.name); });
  for (const auto& m : speaker_match::match_voiceprints(clusters, profiles, diarizer::kEmbedderTag,
                                                        speaker_match::kMatchThreshold))
    out.push_back(m.to_json());
  return out;
}

Result<Json> owner_voice_status(app::AppState& st) {
  auto db = st.db.lock();
  TQ_TRY_ASSIGN(auto profiles, db->list_speaker_profiles());
  return owner_status_from(owner_profile(std::move(profiles)), diarizer::kEmbedderTag).to_json();
}

Result<Json> enroll_owner_voice(Ctx& c) {
  app::AppState& st = c.state;
  bool ready = false;
  {
    // The answer is noted and the lock released before prepare_diarizer is called. This happens
    // ahead of the recording, so the user does not read the sentence only to learn that the models
    // are missing.
    auto d = st.diarizer.lock();
    ready = d->segmentation_path() && d->embedding_path();
  }
  if (!ready)
    if (Status prep = prepare_diarizer(c.app, st); !prep.ok())
      return make_error("Speaker models aren't ready yet ({}). Try again in a moment.", prep.error().message());

  const auto& capture = st.services->capture;
  // The capture service can bring its own clock, and the same one stamps the recording and times
  // the wait.
  Clock& clock = capture.clock ? *capture.clock : system_clock();
  // Declared outside the block because the clip has to outlast the recording and remain until the
  // voice check has read it.
  TempWav clip;
  {
    // One lock covers the running check and the start, so no other recording can begin between
    // them. It is released before the ten-second wait, leaving the slot free for others, and taken
    // again to stop.
    auto mic = st.audio.lock();
    if (mic->running()) return Error("A recording is already in progress — finish it before setting up your voice.");
    TQ_TRY_ASSIGN(stdfs::path path, mic->start(recordings_dir(), clock.wall_ms(), std::nullopt));
    clip = TempWav(std::move(path));
  }
  // The front end counts the same ten seconds down.
  clock.sleep_for(10'000, c.app.stopping().get());
  (void)st.audio.lock()->stop();

  const stdfs::path wav = clip.path();
  // Unwraps twice: this line returns the error of a job that threw, the next one the error of the
  // check itself, such as too little clear speech.
  TQ_TRY_ASSIGN(auto job, blocking(c.app.runtime(), [wav, d = st.diarizer] { return owner_gate_mic_check(wav, d); }));
  TQ_TRY_ASSIGN(diarizer::Diarization result, std::move(job));
  const diarizer::ClusterVoiceprint* best = nullptr;
  for (const auto& v : result.voiceprints)
    if (!best || v.windows >= best->windows) best = &v;
  if (!best || best->embedding.empty())
    return Error("We couldn't isolate your voice in the recording — try again in a quieter spot.");

  // Locked only after the recording and the diarization, then held from listing to upsert so that
  // the merge starts from the current owner row.
  auto db = st.db.lock();
  TQ_TRY_ASSIGN(auto profiles, db->list_speaker_profiles());
  auto merged = speaker_match::merge_owner_voiceprint(owner_profile(std::move(profiles)), best->embedding, best->windows,
                                                      diarizer::kEmbedderTag, now_ms());
  TQ_TRY(db->upsert_speaker_profile(merged));
  log("[owner-gate] ", "mic check {} the owner voiceprint (meetings={})", merged.meeting_count == 1 ? "seeded" : "updated",
      merged.meeting_count);
  // The reply is built from the row just saved, so no second read is needed.
  return owner_status_from(merged, diarizer::kEmbedderTag).to_json();
}

Result<Json> delete_owner_voice(app::AppState& st) {
  auto db = st.db.lock();
  TQ_TRY_ASSIGN(auto profiles, db->list_speaker_profiles());
  // Having no owner profile is not an error; the command gives null either way, so repeating it
  // does no harm.
  if (auto owner = owner_profile(std::move(profiles))) {
    TQ_TRY(db->delete_speaker_profile(owner->id));
    log("[owner-gate] ", "owner voiceprint deleted by user");
  }
  return Json(nullptr);
}

Result<Json> resolve_speakers(Ctx& c, const std::string& transcript) {
  std::vector<vision::VisionObservation> observations;
  {
    // The observations are copied under the lock and then moved into the job, so the vision slot
    // is free while the speakers are being resolved.
    auto v = c.state.vision.lock();
    observations = v->observations;
  }
  TQ_TRY_ASSIGN(auto mappings, blocking(c.app.runtime(), [transcript, observations = std::move(observations)] {
                  return fusion::resolve(transcript, observations);
                }));
  Json out = Json::array();
  for (const auto& m : mappings) out.push_back(m.to_json());
  return out;
}

// Parses the record just to report whether it is valid. The apply_speaker_names entry registers
// this as the check for its mappings.
Status check_mapping(const Json& j) {
  auto m = fusion::SpeakerMapping::from_json(j);
  if (!m.ok()) return std::move(m).error();
  return ok();
}

}  // namespace

// Binds command names to the functions above. A key that a handler reads must be among those its
// entry declares, with the same spelling: "meetingId" is in camel case, unlike meeting_id in the
// stored rows.
void register_speakers(Registry& r) {
  r.add({"enroll_speaker_profile", Mode::async, {text("speaker"), text("name")}, [](Ctx& c, const Args& a) {
           return from(enroll_speaker_profile(c.state, a.text("speaker"), a.text("name")));
         }});
  r.add({"list_speaker_profiles", Mode::async, {}, [](Ctx& c, const Args&) {
           auto db = c.state.db.lock();
           // Lists under the lock and leaves out reserved profiles through collect_profile_infos,
           // so the owner's internal row is not shown among the named speakers.
           auto listed = db->list_speaker_profiles();
           if (!listed.ok()) return Outcome::reject(listed.error().message());
           return Outcome::resolve(infos_json(collect_profile_infos(*listed)));
         }});
  r.add({"delete_speaker_profile", Mode::async, {text("id")}, [](Ctx& c, const Args& a) {
           auto db = c.state.db.lock();
           return from(db->delete_speaker_profile(a.text("id")));
         }});
  r.add({"save_speaker_suggestions", Mode::async, {text("meetingId")},
         [](Ctx& c, const Args& a) { return from(save_speaker_suggestions(c.state, a.text("meetingId"))); }});
  r.add({"save_meeting_segments", Mode::async, {text("meetingId")},
         [](Ctx& c, const Args& a) { return from(save_meeting_segments(c.state, a.text("meetingId"))); }});
  r.add({"apply_speaker_names", Mode::sync, {text("transcript"), records("mappings", check_mapping)},
         [](Ctx&, const Args& a) {
           std::vector<fusion::SpeakerMapping> mappings;
           // value() is called without a test because it relies on check_mapping having accepted
           // each record; removing that check would make this line fail on malformed input.
           for (const auto& j : a.json("mappings")) mappings.push_back(fusion::SpeakerMapping::from_json(j).value());
           return Outcome::resolve(fusion::relabel_transcript(a.text("transcript"), mappings));
         }});

  r.add({"get_speaker_suggestions", Mode::async, {text("meetingId")}, [](Ctx& c, const Args& a) {
           auto db = c.state.db.lock();
           auto rows = db->speaker_suggestions_for(a.text("meetingId"));
           if (!rows.ok()) return Outcome::reject(rows.error().message());
           Json out = Json::array();
           for (const auto& s : *rows) out.push_back(s.to_json());
           return Outcome::resolve(out);
         }});
  // Works on the suggestion row alone: the handler neither relabels the transcript nor changes a
  // profile or a confirmation.
  r.add({"dismiss_speaker_suggestion", Mode::async, {text("meetingId"), text("speaker")}, [](Ctx& c, const Args& a) {
           auto db = c.state.db.lock();
           return from(db->delete_speaker_suggestion(a.text("meetingId"), a.text("speaker")));
         }});
  r.add({"get_speaker_resolve_data", Mode::async, {text("meetingId")},
         [](Ctx& c, const Args& a) { return from(get_speaker_resolve_data(c, a.text("meetingId"))); }});
  r.add({"confirm_speaker_name", Mode::async, {text("meetingId"), text("speaker"), text("name")},
         [](Ctx& c, const Args& a) {
           return from(confirm_speaker_name(c.state, a.text("meetingId"), a.text("speaker"), a.text("name")));
         }});
  r.add({"resolve_speakers", Mode::async, {text("transcript"), records("attendees", [](const Json&) { return ok(); })},
         [](Ctx& c, const Args& a) { return from(resolve_speakers(c, a.text("transcript"))); }});
  r.add({"meeting_invitee_names", Mode::async, {text("meetingId")},
         [](Ctx& c, const Args& a) { return from(meeting_invitee_names(c, a.text("meetingId"))); }});

  r.add({"match_speaker_profiles", Mode::async, {}, [](Ctx& c, const Args&) { return from(match_speaker_profiles(c.state)); }});
  r.add({"owner_voice_status", Mode::async, {}, [](Ctx& c, const Args&) { return from(owner_voice_status(c.state)); }});
  r.add({"enroll_owner_voice", Mode::async, {}, [](Ctx& c, const Args&) { return from(enroll_owner_voice(c)); }});
  r.add({"delete_owner_voice", Mode::async, {}, [](Ctx& c, const Args&) { return from(delete_owner_voice(c.state)); }});
}

}  // namespace tq::commands
